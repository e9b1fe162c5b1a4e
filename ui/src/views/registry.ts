// Every view of the page: one line each (the sidebar order comes from
// kViewOrder, so the order here does not matter).

import type { ViewDef } from "../shell/view";
import { accountView } from "./account";
import { chatView } from "./chat";
import { helpView } from "./help";
import { localView } from "./local";
import { loginView } from "./login";
import { nasView } from "./nas";
import { publishView } from "./publish";
import { statsView } from "./stats";

export const kViews: ViewDef[] = [
  loginView,
  helpView,
  localView,
  publishView,
  accountView,
  chatView,
  nasView,
  statsView,
];
