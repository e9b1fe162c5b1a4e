// Every view of the page: one line each (the sidebar order comes from
// kViewOrder, so the order here does not matter).

import type { ViewDef } from "../shell/view";
import { cloudView } from "./cloud";
import { helpView } from "./help";
import { loginView } from "./login";
import { sessionsView } from "./sessions";

export const kViews: ViewDef[] = [
  loginView,
  helpView,
  cloudView,
  sessionsView,
];
