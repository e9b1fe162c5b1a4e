// Every view of the page: one line each (the sidebar order comes from
// kViewOrder, so the order here does not matter).

import type { ViewDef } from "../shell/view";
import { accountView } from "./account";
import { agentEnvironmentsView } from "./agent_environments";
import { catalogView } from "./catalog";
import { chatView } from "./chat";
import { cloudView } from "./cloud";
import { codingToolsView } from "./coding_tools";
import { dockerAppsView } from "./docker_apps";
import { dockerConfigView } from "./docker_config";
import { helpView } from "./help";
import { localView } from "./local";
import { speechView } from "./speech";
import { loginView } from "./login";
import { nasView } from "./nas";
import { publishView } from "./publish";
import { sessionsView } from "./sessions";
import { statsView } from "./stats";

export const kViews: ViewDef[] = [
  catalogView,
  loginView,
  helpView,
  localView,
  cloudView,
  sessionsView,
  publishView,
  accountView,
  dockerAppsView,
  dockerConfigView,
  speechView,
  codingToolsView,
  agentEnvironmentsView,
  chatView,
  nasView,
  statsView,
];
