// Every view of the page: one line each (the sidebar order comes from
// kViewOrder, so the order here does not matter).

import type { ViewDef } from "../shell/view";
import { accountView } from "./account";
import { catalogView } from "./catalog";
import { helpView } from "./help";
import { localView } from "./local";
import { loginView } from "./login";
import { publishView } from "./publish";

export const kViews: ViewDef[] = [
  catalogView,
  loginView,
  helpView,
  localView,
  publishView,
  accountView,
];
