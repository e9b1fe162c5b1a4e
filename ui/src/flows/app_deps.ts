// The gateway flows' dependencies as the page provides them: the bridge, the
// loopback probe, the control plane's address and the catalog's recipes
// (read once per page and shared by every view).

import { loopback } from "../loopback";
import type { App } from "../shell/app";
import { RecipeCache, type GatewayDeps } from "./gateway";

const caches = new WeakMap<App, RecipeCache>();

export function recipeCache(app: App): RecipeCache {
  let cache = caches.get(app);
  if (!cache) {
    cache = new RecipeCache(app.cp);
    caches.set(app, cache);
  }
  return cache;
}

export function gatewayDeps(app: App): GatewayDeps {
  const cache = recipeCache(app);
  return {
    desktop: app.native.desktop,
    invoke: (cmd, args) => app.native.invoke(cmd, args),
    health: (port, signal) => loopback.health(port, signal),
    apiUrl: () => app.settings.current.apiUrl,
    recipes: () => cache.get(),
    log: (line) => console.info(line),
  };
}
