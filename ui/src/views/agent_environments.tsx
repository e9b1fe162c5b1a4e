// Agent environments: the image of an agent platform installed on the local
// Docker or on a Linux server over SSH, only after a check younger than a
// minute, an explicit consent and a confirmation. Nothing is started.

import { signal } from "@preact/signals";
import { useMemo } from "preact/hooks";
import manifest from "../../../resources/agent-environments/manifest.json";
import { kLocalRecipes } from "../data/local_runtime";
import {
  agentImage,
  checkAnswer,
  confirmCheck,
  destinationText,
  failureVerdict,
  installEnabled,
  kBusyRetryMs,
  kFailureSuffix,
  kPreflightMaxAgeMs,
  kSshInvalid,
  preflightFresh,
  sshTarget,
  type AgentEnvironmentStatus,
  type Confirmation,
  type Preflight,
  type Target,
  type Verdict,
} from "../logic/agent_env";
import { agentTarget, isObj, recipeLinks, str, strList, type Recipe } from "../logic/recipe";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { Data, errorMessage } from "../ui/text";
import { LocalLinks, WebModeNotice } from "./local_common";

interface AgentInfo {
  id: string;
  name: string;
  version: string;
  licence: string;
  recipe: Recipe;
  image: string;
  onboarding: string[];
  limitations: string[];
}

/** The local entries of the built-in agent list, with what the bundle's manifest says about each image. */
function agents(): AgentInfo[] {
  const out: AgentInfo[] = [];
  const bundled = new Map<string, unknown>((Array.isArray(manifest.agents) ? manifest.agents : []).map((a) => [a.id, a]));
  for (const r of kLocalRecipes.agentPlatforms) {
    if (agentTarget(r) !== "local") continue;
    const app = r.application ?? {};
    const id = str(app.agent_id);
    if (!id) continue;
    const m = bundled.get(id);
    const mm = isObj(m) ? m : {};
    const install = isObj(mm.install) ? mm.install : {};
    const version = str(app.version) ?? "";
    out.push({
      id,
      name: str(app.display_name) ?? id,
      version,
      licence: isObj(app.license) ? str(app.license.id) ?? "" : "",
      recipe: r,
      image: agentImage(id, version, install.method === "pull" ? str(install.image) ?? null : null),
      onboarding: strList(mm.onboarding),
      limitations: strList(mm.limitations),
    });
  }
  return out;
}

type Destination = "local" | "ssh";

function createState(ctx: ViewContext, list: AgentInfo[]) {
  // Opened from the catalog with the recipe (one per agent and destination), or with the agent's id.
  const recipe = kLocalRecipes.agentPlatforms.find((r) => r.id === ctx.params.recipeId);
  const wanted = str(recipe?.application?.agent_id) ?? str(ctx.params.agentId);
  const dest: Destination = (recipe ? agentTarget(recipe) : ctx.params.target) === "ssh" ? "ssh" : "local";
  return {
    agentId: signal(list.some((a) => a.id === wanted) ? wanted! : list[0]?.id ?? ""),
    dest: signal<Destination>(dest),
    host: signal(""),
    user: signal(""),
    port: signal("22"),
    /** Changes with every edit of the form: answers and panels of an older epoch are dropped. */
    epoch: signal(0),
    status: signal<AgentEnvironmentStatus | null>(null),
    failure: signal<string | null>(null),
    busyNote: signal<string | null>(null),
    preflight: signal<Preflight | null>(null),
    consent: signal(false),
    confirmation: signal<Confirmation | null>(null),
    confirmError: signal<string | null>(null),
    operating: signal<"check" | "install" | null>(null),
    installed: signal(false),
    now: signal(Date.now()),
  };
}

type State = ReturnType<typeof createState>;

function currentTarget(s: State): Target | null {
  if (s.dest.peek() === "local") return { kind: "local" };
  return sshTarget({ host: s.host.peek(), user: s.user.peek(), port: s.port.peek() });
}

/** Any change of environment, destination or field discards the status, the preflight, the confirmation and the consent. */
function changed(s: State, apply: () => void): void {
  apply();
  s.epoch.value++;
  s.status.value = null;
  s.failure.value = null;
  s.busyNote.value = null;
  s.preflight.value = null;
  s.confirmation.value = null;
  s.confirmError.value = null;
  s.consent.value = false;
  s.installed.value = false;
  // A check still on its way belongs to the old epoch: its answer will be dropped.
  s.operating.value = null;
}

function apply(s: State, v: Verdict, asPreflight: { agentId: string; target: Target } | null): void {
  s.failure.value = null;
  s.busyNote.value = null;
  if (v.kind === "failed") {
    s.status.value = v.status;
    s.failure.value = v.cause;
    return;
  }
  s.status.value = v.status;
  if (v.kind === "busy") {
    s.busyNote.value = v.status.message;
    return;
  }
  if (asPreflight) s.preflight.value = { ...asPreflight, at: Date.now(), status: v.status };
}

async function check(ctx: ViewContext, s: State, agent: AgentInfo): Promise<void> {
  if (!ctx.app.native.desktop) return;
  const target = currentTarget(s);
  if (!target) {
    s.failure.value = kSshInvalid;
    return;
  }
  const epoch = s.epoch.peek();
  s.operating.value = "check";
  let v: Verdict;
  try {
    const raw = await ctx.app.native.invoke<unknown>("agent_environment_status", { agentId: agent.id, target });
    v = checkAnswer(raw, { agentId: agent.id, target, version: agent.version });
  } catch (e) {
    v = failureVerdict(errorMessage(e));
  }
  if (!ctx.alive || epoch !== s.epoch.peek()) return;
  s.now.value = Date.now();
  apply(s, v, { agentId: agent.id, target });
  if (v.kind === "busy") {
    // Another operation holds the agent environments: ask once more in a moment.
    await ctx.sleep(kBusyRetryMs).catch(() => undefined);
    if (ctx.alive && epoch === s.epoch.peek()) return check(ctx, s, agent);
  }
  if (epoch === s.epoch.peek()) s.operating.value = null;
}

async function install(ctx: ViewContext, s: State, agent: AgentInfo): Promise<void> {
  const c = s.confirmation.peek();
  if (!ctx.app.native.desktop || !c) return;
  const target = currentTarget(s);
  const verdict = confirmCheck(c, {
    agentId: s.agentId.peek(),
    target,
    operating: s.operating.peek() !== null,
    status: s.status.peek(),
    consent: s.consent.peek(),
    preflight: s.preflight.peek(),
    now: Date.now(),
    epoch: s.epoch.peek(),
  });
  if (!verdict.ok) {
    s.confirmation.value = null;
    s.confirmError.value = verdict.message;
    if (verdict.message) s.preflight.value = null;
    return;
  }
  const epoch = s.epoch.peek();
  s.operating.value = "install";
  s.consent.value = false;
  let v: Verdict;
  try {
    const raw = await ctx.app.native.invoke<unknown>("agent_environment_install", { agentId: agent.id, target: c.target, acceptTerms: true });
    v = checkAnswer(raw, { agentId: agent.id, target: c.target, version: agent.version });
  } catch (e) {
    v = failureVerdict(errorMessage(e));
  }
  if (!ctx.alive || epoch !== s.epoch.peek()) return;
  s.confirmation.value = null;
  s.preflight.value = null;
  apply(s, v, null);
  s.installed.value = v.kind === "final" && v.status.installed;
  s.operating.value = null;
}

function AgentEnvironments({ ctx }: ViewProps) {
  const desktop = ctx.app.native.desktop;
  const list = useMemo(agents, []);
  const s = useMemo(() => createState(ctx, list), []);
  useMemo(() => {
    ctx.setInterval(() => (s.now.value = Date.now()), 1000);
    // The local Docker is checked on entry, so the view says at once whether it can work.
    const first = list.find((a) => a.id === s.agentId.peek());
    if (desktop && first && s.dest.peek() === "local") void check(ctx, s, first);
  }, []);

  const agent = list.find((a) => a.id === s.agentId.value);
  if (!agent) return null;
  const now = s.now.value;
  const dest = s.dest.value;
  const target = currentTarget(s);
  const sshInvalid = dest === "ssh" && target === null && (s.host.value !== "" || s.user.value !== "");
  const status = s.status.value;
  const preflight = s.preflight.value;
  const operating = s.operating.value;
  const inputs = { agentId: agent.id, target, operating: operating !== null, status, consent: s.consent.value, preflight, now };
  const canInstall = desktop && installEnabled(inputs);
  const fresh = preflightFresh(preflight, agent.id, target, now);
  const left = preflight ? Math.max(0, Math.ceil((preflight.at + kPreflightMaxAgeMs - now) / 1000)) : 0;
  const confirmation = s.confirmation.value;
  const failure = s.failure.value;
  return (
    <section class="local-view">
      <h1>Ambienti agenti</h1>
      <LocalLinks ctx={ctx} current="agent-environments" />
      <WebModeNotice ctx={ctx} />
      <p class="muted">Installa solo l'immagine Docker dell'ambiente: nessun agente o container viene avviato.</p>
      <div class="config-form">
        <div class="field">
          <label for="agent-select">Ambiente</label>
          <select id="agent-select" value={agent.id} onChange={(e) => changed(s, () => (s.agentId.value = e.currentTarget.value))}>
            {list.map((a) => (
              <option key={a.id} value={a.id} translate={false}>
                {`${a.name} ${a.version}`}
              </option>
            ))}
          </select>
        </div>
        <div class="field">
          <label for="agent-dest">Destinazione</label>
          <select id="agent-dest" value={dest} onChange={(e) => changed(s, () => (s.dest.value = e.currentTarget.value === "ssh" ? "ssh" : "local"))}>
            <option value="local">Docker locale</option>
            <option value="ssh">Server Linux esistente via SSH</option>
          </select>
        </div>
        {dest === "ssh" ? (
          <fieldset class="endpoint">
            <legend>Server SSH</legend>
            <div class="field">
              <label for="ssh-host">Host</label>
              <input id="ssh-host" type="text" autocomplete="off" spellcheck={false} value={s.host.value} onInput={(e) => changed(s, () => (s.host.value = e.currentTarget.value))} />
            </div>
            <div class="field">
              <label for="ssh-user">Utente</label>
              <input id="ssh-user" type="text" autocomplete="off" spellcheck={false} value={s.user.value} onInput={(e) => changed(s, () => (s.user.value = e.currentTarget.value))} />
            </div>
            <div class="field">
              <label for="ssh-port">Porta</label>
              <input id="ssh-port" type="text" inputMode="numeric" autocomplete="off" value={s.port.value} onInput={(e) => changed(s, () => (s.port.value = e.currentTarget.value))} />
            </div>
            {sshInvalid ? <p class="form-message error">{kSshInvalid}</p> : null}
          </fieldset>
        ) : null}
      </div>
      <article class="card" aria-labelledby="agent-title">
        <h2 id="agent-title">
          <Data>{`${agent.name} ${agent.version}`}</Data>
        </h2>
        <p class="links">
          {recipeLinks(agent.recipe).map((l) => (
            <a key={l.url} href={l.url}>
              {l.label}
            </a>
          ))}
        </p>
        {agent.limitations.length ? (
          <ul class="facts">
            {agent.limitations.map((l) => (
              <li key={l}>
                <Data>{l}</Data>
              </li>
            ))}
          </ul>
        ) : null}
        <div class="button-row">
          <button type="button" class="btn" disabled={!desktop || operating !== null || target === null} onClick={() => void check(ctx, s, agent)}>
            {dest === "local" ? "Verifica Docker locale" : "Verifica server"}
          </button>
        </div>
        <div aria-live="polite">
          {operating === "check" ? <p class="muted">Verifica in corso…</p> : null}
          {operating === "install" ? <p class="muted">Installazione dell'immagine in corso…</p> : null}
          {status && !failure ? (
            <ul class="facts">
              <li>{`Stato: ${status.status}`}</li>
              <li>{status.installed ? "Immagine installata" : "Immagine non installata"}</li>
              {status.image_id ? (
                <li>
                  <Data as="code">{status.image_id}</Data>
                </li>
              ) : null}
              {status.message ? <li>{status.message}</li> : null}
            </ul>
          ) : null}
          {s.busyNote.value ? <p class="notice">{s.busyNote.value}</p> : null}
          {failure ? (
            <p class="form-message error" role="alert">
              <span>{failure}</span>
              <span>{kFailureSuffix}</span>
            </p>
          ) : null}
          {fresh ? <p class="muted">{`Verifica valida per altri ${left} s.`}</p> : null}
          {s.confirmError.value ? (
            <p class="form-message error" role="alert">
              {s.confirmError.value}
            </p>
          ) : null}
        </div>
        <label class="check">
          <input type="checkbox" checked={s.consent.value} disabled={!desktop || operating !== null} onChange={(e) => (s.consent.value = e.currentTarget.checked)} />
          <span>Accetto i termini e la licenza dell'ambiente</span>
          {agent.licence ? <Data>{` (${agent.licence})`}</Data> : null}
        </label>
        <div class="button-row">
          <button
            type="button"
            class="btn btn-primary"
            disabled={!canInstall || confirmation !== null}
            onClick={() => {
              s.confirmError.value = null;
              if (target) s.confirmation.value = { agentId: agent.id, target, epoch: s.epoch.peek() };
            }}
          >
            Installa
          </button>
        </div>
        {confirmation ? (
          <section class="confirm-panel" aria-labelledby="agent-confirm">
            <h3 id="agent-confirm">Conferma installazione</h3>
            <dl class="details">
              <dt>Ambiente</dt>
              <dd>
                <Data>{`${agent.name} ${agent.version}`}</Data>
              </dd>
              <dt>Destinazione</dt>
              <dd>
                {confirmation.target.kind === "local" ? (
                  destinationText(confirmation.target)
                ) : (
                  <>
                    <Data>{`${confirmation.target.user}@${confirmation.target.host}:${confirmation.target.port}`}</Data>
                    {" (Docker Linux esistente)"}
                  </>
                )}
              </dd>
              <dt>Immagine</dt>
              <dd>
                <Data as="code">{agent.image}</Data>
              </dd>
            </dl>
            <div class="button-row">
              <button type="button" class="btn btn-primary" disabled={operating !== null} onClick={() => void install(ctx, s, agent)}>
                Conferma installazione immagine
              </button>
              <button type="button" class="btn" disabled={operating !== null} onClick={() => (s.confirmation.value = null)}>
                Annulla
              </button>
            </div>
          </section>
        ) : null}
        {s.installed.value ? (
          <section class="onboarding" aria-labelledby="agent-onboarding">
            <h3 id="agent-onboarding">Primi passi (manuali)</h3>
            <ol>
              {agent.onboarding.map((o) => (
                <li key={o}>
                  <Data>{o}</Data>
                </li>
              ))}
            </ol>
          </section>
        ) : null}
      </article>
    </section>
  );
}

export const agentEnvironmentsView: ViewDef = { id: "agent-environments", needsLogin: false, component: AgentEnvironments };
