// Coding tools: the four tools the desktop installs into its own directory,
// their status, and an installation that needs both consents, runs once, and
// is never offered again in this page after it was not confirmed.

import { signal } from "@preact/signals";
import { useMemo } from "preact/hooks";
import { kLocalRecipes } from "../data/local_runtime";
import {
  installAnswer,
  installEnabled,
  installFailed,
  installLabel,
  isToolId,
  kInstallUnconfirmed,
  kStatusUnavailable,
  kToolIds,
  kVersionMismatch,
  keepPolling,
  readToolStatuses,
  sourceText,
  statusLabel,
  versionMismatch,
  type CodingAppStatus,
  type ToolId,
} from "../logic/coding_tools";
import { kCodingEveryMs } from "../logic/polling";
import { isObj, recipeLinks, str, strList, type Recipe } from "../logic/recipe";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { Poller } from "../ui/poller";
import { Data } from "../ui/text";
import { LocalLinks, WebModeNotice, failureText } from "./local_common";

/** Tools whose installation was not confirmed: locked for the page's life. */
const failedInstalls = signal<ReadonlySet<ToolId>>(new Set());

interface ToolInfo {
  id: ToolId;
  name: string;
  version: string;
  recipe: Recipe;
}

/** The installable tools of the built-in catalog, in the registry's order. */
function catalogTools(): ToolInfo[] {
  const out: ToolInfo[] = [];
  for (const id of kToolIds) {
    const r = kLocalRecipes.codingTools.find((x) => str(x.application?.tool_id) === id && isObj(x.application?.install));
    if (r) out.push({ id, name: str(r.application?.display_name) ?? id, version: str(r.application?.version) ?? "", recipe: r });
  }
  return out;
}

function createState(ctx: ViewContext) {
  const tools = catalogTools();
  // Opened from the catalog with the recipe, or with the tool's id.
  const fromRecipe = tools.find((t) => t.recipe.id === ctx.params.recipeId)?.id;
  const wanted = fromRecipe ?? ctx.params.toolId;
  return {
    tools,
    selected: signal<ToolId>(isToolId(wanted) && tools.some((t) => t.id === wanted) ? wanted : tools[0]?.id ?? "opencode"),
    statuses: signal<Map<ToolId, CodingAppStatus>>(new Map()),
    readOk: signal(false),
    reading: signal(false),
    readError: signal<string | null>(null),
    installing: signal<ToolId | null>(null),
    terms: signal(false),
    licence: signal(false),
    message: signal<{ kind: "error" | "info"; text: string } | null>(null),
    /** Starts or stops the status polling as the installation and the tools' busy flags require. */
    follow: () => {},
  };
}

type State = ReturnType<typeof createState>;

async function readStatus(ctx: ViewContext, s: State): Promise<void> {
  if (!ctx.app.native.desktop || s.reading.peek()) return;
  s.reading.value = true;
  try {
    const raw = await ctx.app.native.invoke<unknown>("coding_apps_status");
    if (!ctx.alive) return;
    const rows = readToolStatuses(raw);
    if (rows) {
      s.statuses.value = rows;
      s.readOk.value = true;
      s.readError.value = null;
    } else {
      s.readOk.value = false;
      s.readError.value = kStatusUnavailable;
    }
  } catch {
    if (!ctx.alive) return;
    s.readOk.value = false;
    s.readError.value = kStatusUnavailable;
  } finally {
    s.reading.value = false;
    if (ctx.alive) s.follow();
  }
}

async function installTool(ctx: ViewContext, s: State, tool: ToolInfo): Promise<void> {
  if (!ctx.app.native.desktop || s.installing.peek()) return;
  // Both consents count for this one request only.
  s.terms.value = false;
  s.licence.value = false;
  s.message.value = null;
  s.installing.value = tool.id;
  // The first read comes a period later: a read that reached the native side
  // before the installation took its tool would make it answer with the status instead.
  ctx.setTimeout(() => s.follow(), kCodingEveryMs);
  let answer: CodingAppStatus | null = null;
  try {
    answer = installAnswer(await ctx.app.native.invoke<unknown>("coding_app_install", { appId: tool.id, acceptTerms: true }), tool.id);
  } catch (e) {
    if (ctx.alive) s.message.value = { kind: "error", text: failureText(e, kInstallUnconfirmed) };
  }
  if (installFailed(answer)) failedInstalls.value = new Set([...failedInstalls.peek(), tool.id]);
  if (!ctx.alive) return;
  if (answer) {
    const next = new Map(s.statuses.peek());
    next.set(tool.id, answer);
    s.statuses.value = next;
    if (answer.status === "installed") s.message.value = { kind: "info", text: statusLabel(answer.status) };
  }
  s.installing.value = null;
  s.follow();
}

function StatusRow({ st, catalog }: { st: CodingAppStatus; catalog: ToolInfo | undefined }) {
  const source = sourceText(st);
  return (
    <tr>
      <th scope="row">
        <Data>{st.name}</Data>
      </th>
      <td>{statusLabel(st.status)}</td>
      <td>
        <Data>{catalog?.version ?? "—"}</Data>
      </td>
      <td>
        <Data>{st.target_version}</Data>
      </td>
      <td>{st.installed_version ? <Data>{st.installed_version}</Data> : "—"}</td>
      <td>{source ?? "—"}</td>
      <td class="wrap">{st.command ? <Data as="code">{st.command}</Data> : "—"}</td>
      <td class="wrap">{st.reason ?? "—"}</td>
    </tr>
  );
}

function CodingTools({ ctx }: ViewProps) {
  const desktop = ctx.app.native.desktop;
  const s = useMemo(() => createState(ctx), []);
  useMemo(() => {
    // Read again every 2.5 s while an installation runs here or a tool reports busy.
    const p = new Poller({ every: kCodingEveryMs, call: () => readStatus(ctx, s), onValue: () => {} });
    ctx.onDispose(() => p.stop());
    s.follow = () => {
      if (desktop && keepPolling(s.installing.peek() !== null, s.statuses.peek())) p.start();
      else p.stop();
    };
    void readStatus(ctx, s);
  }, []);

  const tool = s.tools.find((t) => t.id === s.selected.value) ?? s.tools[0];
  if (!tool) return null;
  const st = s.statuses.value.get(tool.id);
  const app = tool.recipe.application ?? {};
  const licence = isObj(app.license) ? app.license : {};
  const licenceId = str(licence.id) ?? "";
  const enabled = installEnabled({
    desktop,
    installing: s.installing.value !== null,
    reading: s.reading.value,
    readOk: s.readOk.value,
    failed: failedInstalls.value,
    statuses: s.statuses.value,
    tool: tool.id,
    catalogVersion: tool.version,
    termsAccepted: s.terms.value,
    licenceAccepted: s.licence.value,
  });
  const msg = s.message.value;
  const install = isObj(app.install) ? app.install : {};
  return (
    <section class="local-view">
      <h1>Strumenti di coding</h1>
      <LocalLinks ctx={ctx} current="coding-tools" />
      <WebModeNotice ctx={ctx} />
      <div class="toolbar">
        <div class="field">
          <label for="tool-select">Strumento</label>
          <select
            id="tool-select"
            value={tool.id}
            onChange={(e) => {
              const v = e.currentTarget.value;
              if (isToolId(v)) {
                s.selected.value = v;
                s.terms.value = false;
                s.licence.value = false;
                s.message.value = null;
              }
            }}
          >
            {s.tools.map((t) => (
              <option key={t.id} value={t.id} translate={false}>
                {`${t.name} ${t.version}`}
              </option>
            ))}
          </select>
        </div>
        <button type="button" class="btn" disabled={!desktop || s.reading.value || s.installing.value !== null} onClick={() => void readStatus(ctx, s)}>
          Aggiorna stato
        </button>
      </div>
      {s.readError.value ? <p class="form-message error">{s.readError.value}</p> : null}
      <article class="card" aria-labelledby="tool-title">
        <h2 id="tool-title">
          <Data>{`${tool.name} ${tool.version}`}</Data>
        </h2>
        <dl class="details">
          <dt>Pacchetto</dt>
          <dd>
            <Data as="code">{`${str(install.package) ?? tool.id}@${str(install.version) ?? tool.version}`}</Data>
          </dd>
          <dt>Licenza</dt>
          <dd>
            <Data>{licenceId || "—"}</Data>
          </dd>
          <dt>Prerequisiti</dt>
          <dd>
            <ul>
              {strList(app.prerequisites).map((p) => (
                <li key={p}>
                  <Data>{p}</Data>
                </li>
              ))}
            </ul>
          </dd>
          <dt>Ruoli endpoint</dt>
          <dd>
            <Data>{strList(app.endpoint_roles).join(", ") || "—"}</Data>
          </dd>
          <dt>Dopo l'installazione</dt>
          <dd>
            <ol>
              {strList(app.post_install).map((p) => (
                <li key={p}>
                  <Data>{p}</Data>
                </li>
              ))}
            </ol>
          </dd>
        </dl>
        <p class="links">
          {recipeLinks(tool.recipe).map((l) => (
            <a key={l.url} href={l.url}>
              {l.label}
            </a>
          ))}
        </p>
        {st ? <p>{`Stato: ${statusLabel(st.status)}`}</p> : null}
        {versionMismatch(st, tool.version) ? <p class="notice">{kVersionMismatch}</p> : null}
        {failedInstalls.value.has(tool.id) ? (
          <p class="form-message error" role="alert">
            {kInstallUnconfirmed}
          </p>
        ) : null}
        <label class="check">
          <input type="checkbox" checked={s.terms.value} disabled={!desktop} onChange={(e) => (s.terms.value = e.currentTarget.checked)} />
          <span>Accetto che l'installazione scarichi ed esegua il pacchetto con i miei permessi</span>
        </label>
        <label class="check">
          <input type="checkbox" checked={s.licence.value} disabled={!desktop} onChange={(e) => (s.licence.value = e.currentTarget.checked)} />
          <span>Accetto la licenza dello strumento</span>
          {licenceId ? <Data>{` (${licenceId})`}</Data> : null}
        </label>
        <div class="button-row">
          <button type="button" class="btn btn-primary" disabled={!enabled} onClick={() => void installTool(ctx, s, tool)}>
            {s.installing.value === tool.id ? "Installazione in corso" : installLabel(tool.name, tool.version)}
          </button>
        </div>
        {msg ? (
          <p class={`form-message ${msg.kind}`} role={msg.kind === "error" ? "alert" : "status"}>
            {msg.text}
          </p>
        ) : null}
      </article>
      <h2>Stato degli strumenti</h2>
      <div class="table-wrap">
        <table class="data-table">
          <thead>
            <tr>
              <th scope="col">Strumento</th>
              <th scope="col">Stato</th>
              <th scope="col">Catalogo</th>
              <th scope="col">Installer</th>
              <th scope="col">Installata</th>
              <th scope="col">Origine</th>
              <th scope="col">Comando</th>
              <th scope="col">Motivo</th>
            </tr>
          </thead>
          <tbody>
            {kToolIds.map((id) => {
              const row = s.statuses.value.get(id);
              return row ? <StatusRow key={id} st={row} catalog={s.tools.find((t) => t.id === id)} /> : null;
            })}
          </tbody>
        </table>
      </div>
    </section>
  );
}

export const codingToolsView: ViewDef = { id: "coding-tools", needsLogin: false, component: CodingTools };
