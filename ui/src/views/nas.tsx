// "NAS modelli": the control plane's private model store. Create or destroy
// its machine, see and verify the models it keeps, copy weights into it from
// a session or a public model hub, browse its folders, and copy a model to
// this computer through a download link the control plane gives.

import { batch, signal } from "@preact/signals";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import {
  browsePath,
  childPath,
  createStoreBody,
  diskVerdict,
  formatBytes,
  formatDuration,
  formatPercent,
  freeDiskBytes,
  hubCopyBody,
  kDefaultDiskGb,
  parentPath,
  readBrowse,
  readCountries,
  readDownloadLink,
  readModelCache,
  sessionCopyBody,
  type BrowseItem,
  type Country,
  type DownloadLink,
  type ModelCache,
  type StoreEntry,
  type StoreJob,
} from "../logic/nas";
import { readSessionList, type Session } from "../logic/session";
import { kWebModeRefusal } from "../native";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { confirmAction, openDialog } from "../ui/dialog";
import { Data, errorMessage } from "../ui/text";
import { toast } from "../ui/toast";
import "./nas.css";

const kPollMs = 3000;

const kJobKinds: Record<string, string> = { copy_hub: "Copia da hub", copy_session: "Copia da sessione", verify: "Verifica" };
const kJobStates: Record<string, string> = { running: "in corso", done: "completato", failed: "non riuscito" };

class NasState {
  readonly cache = signal<ModelCache | null>(null);
  readonly loadError = signal("");
  readonly countries = signal<Country[]>([]);
  readonly sessions = signal<Session[]>([]);
  readonly browse = signal<{ path: string; items: BrowseItem[]; error: string } | null>(null);
}

function usd(v: number | null): string {
  return v === null ? "—" : `$${v.toFixed(2)}/h`;
}

function gb(v: number | null): string {
  return v === null ? "—" : `${v.toFixed(v < 10 ? 1 : 0)} GB`;
}

/** Runs one store operation: refused while it runs, its failure shown as a notice, the store read again after. */
async function operate(ctx: ViewContext, key: string, refresh: () => void, fn: () => Promise<string | null>): Promise<void> {
  try {
    const r = await ctx.busy.run(key, fn);
    if (r.ran && r.value) toast(r.value);
  } catch (e) {
    toast(errorMessage(e), "error");
  } finally {
    refresh();
  }
}

function Nas({ ctx }: ViewProps) {
  const state = useMemo(() => new NasState(), []);
  const poller = useRef<{ restart(): void } | null>(null);
  const refresh = () => poller.current?.restart();

  useEffect(() => {
    const p = ctx.poller({
      every: kPollMs,
      call: (signal) => ctx.app.cp.get<unknown>("/v1/model-cache", { signal }),
      onValue: (v) =>
        batch(() => {
          state.cache.value = readModelCache(v);
          state.loadError.value = "";
        }),
      onError: (e) => (state.loadError.value = errorMessage(e)),
    });
    poller.current = p;
    ctx.app.cp
      .get<unknown>("/v1/model-cache/instance/countries", { signal: ctx.signal })
      .then((v) => (state.countries.value = readCountries(v)))
      .catch(() => {});
    ctx.app.cp
      .get<unknown>("/v1/sessions", { signal: ctx.signal })
      .then((v) => (state.sessions.value = readSessionList(v).filter((s) => s.status === "running")))
      .catch(() => {});
  }, []);

  const cache = state.cache.value;
  return (
    <section class="nas">
      <h1>NAS modelli</h1>
      <p class="muted">Lo store privato dei modelli sul control plane: i pesi restano pronti per le sessioni senza scaricarli ogni volta.</p>
      {state.loadError.value ? (
        <p class="error-text" role="alert">
          <Data>{state.loadError.value}</Data>
        </p>
      ) : null}
      {cache === null ? (
        state.loadError.value ? null : <p class="muted">Caricamento…</p>
      ) : (
        <>
          <StorePanel ctx={ctx} state={state} cache={cache} refresh={refresh} />
          {cache.store.status === "running" ? (
            <>
              <Entries ctx={ctx} state={state} cache={cache} refresh={refresh} />
              <CopyForms ctx={ctx} state={state} refresh={refresh} />
              <Browser ctx={ctx} state={state} />
            </>
          ) : null}
          <Jobs cache={cache} />
        </>
      )}
    </section>
  );
}

function StorePanel({ ctx, state, cache, refresh }: { ctx: ViewContext; state: NasState; cache: ModelCache; refresh: () => void }) {
  const s = cache.store;
  const countries = state.countries.value;
  const [country, setCountry] = useState("");
  const [disk, setDisk] = useState(String(kDefaultDiskGb));
  const chosen = country || countries.find((c) => c.available)?.code || "";
  const busy = ctx.busy.any.value;

  const create = () =>
    operate(ctx, "store", refresh, async () => {
      const checked = createStoreBody(chosen, disk);
      if (!checked.ok) throw new Error(checked.error);
      const c = countries.find((x) => x.code === chosen);
      const ok = await confirmAction({
        title: "Creare il NAS?",
        body: (
          <p>
            {`Macchina in ${c?.name ?? chosen}, disco ${checked.body.disk_gb} GB. Costo ${usd(c?.usdH ?? null)} finché non la distruggi.`}
          </p>
        ),
        confirmLabel: "Crea NAS",
      });
      if (!ok) return null;
      await ctx.app.cp.post("/v1/model-cache/instance", checked.body);
      return "NAS in creazione";
    });

  const destroy = () =>
    operate(ctx, "store", refresh, async () => {
      const ok = await confirmAction({
        title: "Distruggere il NAS?",
        body: <p>{`La macchina viene spenta e i ${cache.entries.length} modelli salvati nel NAS vengono cancellati. Le copie su questo computer restano.`}</p>,
        confirmLabel: "Distruggi NAS",
        danger: true,
      });
      if (!ok) return null;
      await ctx.app.cp.request("/v1/model-cache/instance", { method: "DELETE" });
      return "NAS in distruzione";
    });

  return (
    <div class="panel nas-store">
      <h2>Macchina del NAS</h2>
      {s.status === "absent" ? (
        <>
          <p>Nessun NAS attivo.</p>
          <div class="nas-row">
            <div class="field">
              <label for="nas-country">Paese</label>
              <select id="nas-country" value={chosen} onChange={(e) => setCountry(e.currentTarget.value)}>
                {countries.map((c) => (
                  <option key={c.code} value={c.code} disabled={!c.available} translate={false}>
                    {`${c.name} · ${usd(c.usdH)}`}
                  </option>
                ))}
              </select>
            </div>
            <div class="field">
              <label for="nas-disk">Disco (GB)</label>
              <input id="nas-disk" type="text" inputMode="numeric" value={disk} onInput={(e) => setDisk(e.currentTarget.value)} />
            </div>
            <button type="button" class="btn btn-primary" disabled={busy || !chosen} onClick={() => void create()}>
              Crea NAS
            </button>
          </div>
        </>
      ) : (
        <dl class="facts">
          <dt>Stato</dt>
          <dd>{s.status === "running" ? "attivo" : s.status === "creating" ? "in creazione…" : "in distruzione…"}</dd>
          <dt>Paese</dt>
          <dd>
            <Data>{s.country || "—"}</Data>
          </dd>
          <dt>Disco</dt>
          <dd translate={false}>{`${gb(s.usedGb)} / ${gb(s.diskGb)}`}</dd>
          <dt>Libero</dt>
          <dd translate={false}>{gb(s.freeGb)}</dd>
          <dt>Costo</dt>
          <dd translate={false}>{usd(s.usdH)}</dd>
        </dl>
      )}
      {s.status === "running" ? (
        <button type="button" class="btn btn-danger" disabled={busy} onClick={() => void destroy()}>
          Distruggi NAS
        </button>
      ) : null}
    </div>
  );
}

function entryName(e: StoreEntry): string {
  return e.revision ? `${e.repo}@${e.revision}` : e.repo;
}

function Entries({ ctx, cache, refresh }: { ctx: ViewContext; state: NasState; cache: ModelCache; refresh: () => void }) {
  const busy = ctx.busy.any.value;
  const verify = (e: StoreEntry) =>
    operate(ctx, `verify:${e.id}`, refresh, async () => {
      await ctx.app.cp.post("/v1/model-cache/verify", { entry_id: e.id });
      return "Verifica avviata";
    });
  const remove = (e: StoreEntry) =>
    operate(ctx, `delete:${e.id}`, refresh, async () => {
      const ok = await confirmAction({
        title: "Eliminare il modello dal NAS?",
        body: (
          <p>
            <Data>{entryName(e)}</Data>
          </p>
        ),
        confirmLabel: "Elimina",
        danger: true,
      });
      if (!ok) return null;
      await ctx.app.cp.request(`/v1/model-cache/entries/${e.id}`, { method: "DELETE" });
      return "Modello eliminato dal NAS";
    });
  return (
    <div class="panel nas-entries">
      <h2>Modelli nel NAS</h2>
      {cache.entries.length === 0 ? (
        <p class="muted">Nessun modello nel NAS: copiane uno qui sotto.</p>
      ) : (
        <div class="table-wrap">
          <table class="data-table nas-table">
            <thead>
              <tr>
                <th scope="col">Modello</th>
                <th scope="col">Origine</th>
                <th scope="col">Dimensione</th>
                <th scope="col">Stato</th>
                <th scope="col">Copie</th>
                <th scope="col">Azioni</th>
              </tr>
            </thead>
            <tbody>
              {cache.entries.map((e) => (
                <tr key={e.id}>
                  <td>
                    <Data as="code">{entryName(e)}</Data>
                  </td>
                  <td>
                    <Data>{e.source}</Data>
                  </td>
                  <td translate={false}>{formatBytes(e.sizeBytes)}</td>
                  <td>{e.verified ? "verificato" : "da verificare"}</td>
                  <td>{e.local ? "NAS e questo computer" : "NAS"}</td>
                  <td>
                    <div class="row-actions">
                      <button type="button" class="btn" disabled={busy} onClick={() => void verify(e)}>
                        Verifica
                      </button>
                      <button type="button" class="btn" disabled={busy} onClick={() => void copyHere(ctx, e, refresh)}>
                        Copia su questo computer
                      </button>
                      <button type="button" class="btn" disabled={busy} onClick={() => void remove(e)}>
                        Elimina
                      </button>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

/**
 * "Copia su questo computer": asks the control plane for a download link,
 * reads this computer's free space, shows size, time and space, and hands
 * the link to the browser (the system's default handler in the window).
 */
function copyHere(ctx: ViewContext, e: StoreEntry, refresh: () => void): Promise<void> {
  return operate(ctx, `download:${e.id}`, refresh, async () => {
    const link = readDownloadLink(await ctx.app.cp.post(`/v1/model-cache/entries/${e.id}/download-link`, {}));
    let free: number | null = null;
    let freeNote = "";
    if (ctx.app.native.desktop) {
      try {
        free = freeDiskBytes(await ctx.app.native.invoke("local_inventory"));
        if (free === null) freeNote = "non rilevato";
      } catch (err) {
        freeNote = errorMessage(err);
      }
    } else {
      freeNote = kWebModeRefusal;
    }
    const choice = await openDialog<"go" | "no">((close) => <DownloadDialog entry={e} link={link} free={free} freeNote={freeNote} close={close} />, "no", "Copia su questo computer");
    if (choice !== "go") return null;
    await ctx.app.native.openExternal(link.url);
    return "Download avviato nel browser";
  });
}

function DownloadDialog({ entry, link, free, freeNote, close }: { entry: StoreEntry; link: DownloadLink; free: number | null; freeNote: string; close: (v: "go" | "no") => void }) {
  const verdict = diskVerdict(link.sizeBytes ?? entry.sizeBytes, free);
  return (
    <>
      <h2>Copia su questo computer</h2>
      <p>
        <Data as="code">{entryName(entry)}</Data>
      </p>
      <dl class="facts">
        <dt>Dimensione</dt>
        <dd translate={false}>{formatBytes(link.sizeBytes ?? entry.sizeBytes)}</dd>
        <dt>Tempo stimato</dt>
        <dd translate={false}>{formatDuration(link.estimatedSeconds)}</dd>
        <dt>Spazio libero su questo computer</dt>
        <dd>{free !== null ? <Data>{formatBytes(free)}</Data> : freeNote}</dd>
        <dt>File</dt>
        <dd translate={false}>{String(link.files.length)}</dd>
      </dl>
      {verdict === "too-small" ? (
        <p class="error-text" role="alert">
          Spazio libero insufficiente su questo computer: libera spazio o scegli un altro disco nel browser.
        </p>
      ) : null}
      {link.note ? (
        <p class="muted">
          <Data>{link.note}</Data>
        </p>
      ) : null}
      <p class="muted">Il link vale un'ora: il browser scarica i file nella sua cartella dei download.</p>
      <div class="dialog-actions">
        <button type="button" class="btn" onClick={() => close("no")}>
          Annulla
        </button>
        <button type="button" class="btn btn-primary" onClick={() => close("go")}>
          {verdict === "too-small" ? "Scarica comunque" : "Scarica"}
        </button>
      </div>
    </>
  );
}

function CopyForms({ ctx, state, refresh }: { ctx: ViewContext; state: NasState; refresh: () => void }) {
  const [repo, setRepo] = useState("");
  const [revision, setRevision] = useState("");
  const [sessionId, setSessionId] = useState<number | null>(null);
  const sessions = state.sessions.value;
  const chosen = sessionId ?? sessions[0]?.id ?? null;
  const busy = ctx.busy.any.value;

  const fromHub = () =>
    operate(ctx, "copy", refresh, async () => {
      const checked = hubCopyBody(repo, revision);
      if (!checked.ok) throw new Error(checked.error);
      await ctx.app.cp.post("/v1/model-cache/copy", checked.body);
      setRepo("");
      setRevision("");
      return "Copia avviata";
    });
  const fromSession = () =>
    operate(ctx, "copy", refresh, async () => {
      const checked = sessionCopyBody(chosen);
      if (!checked.ok) throw new Error(checked.error);
      await ctx.app.cp.post("/v1/model-cache/copy", checked.body);
      return "Copia avviata";
    });

  return (
    <div class="panel nas-copy">
      <h2>Copia pesi nel NAS</h2>
      <form
        class="nas-row"
        onSubmit={(e) => {
          e.preventDefault();
          void fromHub();
        }}
      >
        <div class="field">
          <label for="nas-repo">Repository su un hub pubblico</label>
          <input id="nas-repo" type="text" placeholder="organizzazione/nome" autocomplete="off" value={repo} onInput={(e) => setRepo(e.currentTarget.value)} />
        </div>
        <div class="field">
          <label for="nas-revision">Revisione (facoltativa)</label>
          <input id="nas-revision" type="text" placeholder="main" translate={false} autocomplete="off" value={revision} onInput={(e) => setRevision(e.currentTarget.value)} />
        </div>
        <button type="submit" class="btn btn-primary" disabled={busy || repo.trim() === ""}>
          Copia dall'hub
        </button>
      </form>
      <div class="nas-row">
        <div class="field">
          <label for="nas-session">Sessione in esecuzione</label>
          <select id="nas-session" value={chosen === null ? "" : String(chosen)} disabled={sessions.length === 0} onChange={(e) => setSessionId(Number(e.currentTarget.value))}>
            {sessions.length === 0 ? <option value="">Nessuna sessione in esecuzione</option> : null}
            {sessions.map((s) => (
              <option key={s.id} value={String(s.id)} translate={false}>
                {`#${s.id} · ${s.recipe_id ?? ""}`}
              </option>
            ))}
          </select>
        </div>
        <button type="button" class="btn" disabled={busy || chosen === null} onClick={() => void fromSession()}>
          Copia dalla sessione
        </button>
      </div>
    </div>
  );
}

function Browser({ ctx, state }: { ctx: ViewContext; state: NasState }) {
  const b = state.browse.value;
  const open = async (path: string) => {
    try {
      const v = readBrowse(await ctx.app.cp.get<unknown>(browsePath(path), { signal: ctx.signal }));
      state.browse.value = { ...v, error: "" };
    } catch (e) {
      if (ctx.alive) state.browse.value = { path, items: b?.items ?? [], error: errorMessage(e) };
    }
  };
  return (
    <div class="panel nas-browse">
      <h2>Sfoglia il NAS</h2>
      {b === null ? (
        <button type="button" class="btn" onClick={() => void open("/")}>
          Sfoglia
        </button>
      ) : (
        <>
          <div class="nas-row">
            <button type="button" class="btn" disabled={b.path === "/"} onClick={() => void open(parentPath(b.path))}>
              Cartella superiore
            </button>
            <Data as="code">{b.path}</Data>
          </div>
          {b.error ? (
            <p class="error-text" role="alert">
              <Data>{b.error}</Data>
            </p>
          ) : null}
          {b.items.length === 0 ? <p class="muted">Cartella vuota.</p> : null}
          <ul class="nas-files">
            {b.items.map((i) => (
              <li key={i.name}>
                {i.dir ? (
                  <button type="button" class="btn-link" onClick={() => void open(childPath(b.path, i.name))}>
                    <Data>{`${i.name}/`}</Data>
                  </button>
                ) : (
                  <>
                    <Data as="code">{i.name}</Data> <span class="muted" translate={false}>{formatBytes(i.sizeBytes)}</span>
                  </>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function jobLine(j: StoreJob): string {
  if (j.status !== "running") return "";
  const bytes = j.bytesTotal !== null ? ` · ${formatBytes(j.bytesDone)} / ${formatBytes(j.bytesTotal)}` : "";
  const eta = j.etaS !== null ? ` · ${formatDuration(j.etaS)}` : "";
  return `${formatPercent(j.progress)}${bytes}${eta}`;
}

function Jobs({ cache }: { cache: ModelCache }) {
  const jobs = cache.jobs.slice(0, 10);
  if (jobs.length === 0) return null;
  return (
    <div class="panel nas-jobs">
      <h2>Attività</h2>
      <ul class="nas-job-list">
        {jobs.map((j) => (
          <li key={j.id}>
            <span>{kJobKinds[j.kind] ?? j.kind}</span> <Data as="code">{j.repo || (j.sessionId !== null ? `#${j.sessionId}` : "")}</Data>{" "}
            <span class={j.status === "failed" ? "nas-failed" : "muted"}>{kJobStates[j.status] ?? j.status}</span>
            {j.status === "running" ? (
              <>
                <progress max={1} value={j.progress} aria-label="Avanzamento" />
                <span class="muted" translate={false}>
                  {jobLine(j)}
                </span>
              </>
            ) : null}
            {j.error ? (
              <p class="error-text">
                <Data>{j.error}</Data>
              </p>
            ) : null}
          </li>
        ))}
      </ul>
    </div>
  );
}

export const nasView: ViewDef = { id: "nas", label: "NAS modelli", needsLogin: true, component: Nas };
