// Every view of the page: one line each (the sidebar order comes from
// kViewOrder, so the order here does not matter).

import type { ViewDef } from "../shell/view";
import { catalogView } from "./catalog";
import { helpView } from "./help";
import { loginView } from "./login";

export const kViews: ViewDef[] = [
  catalogView,
  loginView,
  helpView,
];
