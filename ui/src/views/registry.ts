// Every view of the page: one line each (the sidebar order comes from
// kViewOrder, so the order here does not matter).

import type { ViewDef } from "../shell/view";
import { agentEnvironmentsView } from "./agent_environments";
import { codingToolsView } from "./coding_tools";
import { dockerAppsView } from "./docker_apps";
import { dockerConfigView } from "./docker_config";
import { helpView } from "./help";
import { speechView } from "./speech";
import { loginView } from "./login";

export const kViews: ViewDef[] = [
  loginView,
  helpView,
  dockerAppsView,
  dockerConfigView,
  speechView,
  codingToolsView,
  agentEnvironmentsView,
];
