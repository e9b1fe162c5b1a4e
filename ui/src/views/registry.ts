// Every view of the page: one line each (the sidebar order comes from
// kViewOrder, so the order here does not matter).

import type { ViewDef } from "../shell/view";
import { accountView } from "./account";
import { cloudView } from "./cloud";
import { helpView } from "./help";
import { localView } from "./local";
import { loginView } from "./login";
import { publishView } from "./publish";
import { sessionsView } from "./sessions";

export const kViews: ViewDef[] = [
  loginView,
  helpView,
  localView,
  cloudView,
  sessionsView,
  publishView,
  accountView,
];
