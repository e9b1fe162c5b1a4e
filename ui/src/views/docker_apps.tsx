// "Istanze Docker locali": the containers and images of the local Docker,
// read every 10 seconds, with the three confirmed changes this launcher may
// make to its own objects.

import { signal } from "@preact/signals";
import { useMemo } from "preact/hooks";
import {
  busyText,
  configureTarget,
  confirmationText,
  containerRow,
  dockerRows,
  imageRow,
  kFinalStateUnknown,
  kInventoryIdle,
  kInventoryReadFailed,
  kOperationFailed,
  managedBackend,
  operationCall,
  successText,
  type Backend,
  type ContainerRow,
  type DockerRows,
  type ImageRow,
  type Operation,
} from "../logic/docker_inventory";
import { kInventoryWebMode, readInventory } from "../logic/inventory";
import { kInventoryEveryMs } from "../logic/polling";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { confirmAction } from "../ui/dialog";
import { Data } from "../ui/text";
import { LocalLinks, WebModeNotice, failureText } from "./local_common";

interface Outcome {
  kind: "info" | "error";
  text: string;
  /** The native side's own reason, shown after the view's text. */
  reason?: string;
}

function createState() {
  return {
    rows: signal<DockerRows | null>(null),
    reading: signal(false),
    /** The operation running now (its busy text is the status line). */
    running: signal<Operation | null>(null),
    outcome: signal<Outcome | null>(null),
    /** The read after an operation failed: say so until a read succeeds. */
    finalUnknown: signal(false),
    /** The next read is the one after an operation: its failure says the final state is unknown. */
    afterOperation: false,
  };
}

type State = ReturnType<typeof createState>;

async function operate(ctx: ViewContext, s: State, op: Operation, title: string): Promise<void> {
  if (!ctx.app.native.desktop || ctx.busy.any.peek()) return;
  const ok = await confirmAction({ title, body: <p>{confirmationText(op)}</p>, confirmLabel: "Conferma", cancelLabel: "Annulla", danger: op.kind !== "update" });
  if (!ok || !ctx.alive) return;
  await ctx.busy.run("operation", async () => {
    s.running.value = op;
    s.outcome.value = null;
    const call = operationCall(op);
    try {
      await ctx.app.native.invoke(call.cmd, call.args);
      if (ctx.alive) s.outcome.value = { kind: "info", text: successText(op) };
    } catch (e) {
      if (ctx.alive) {
        const reason = failureText(e, "");
        s.outcome.value = { kind: "error", text: kOperationFailed, ...(reason ? { reason } : {}) };
      }
    } finally {
      s.running.value = null;
      // The poller resumes as soon as the operation ends and reads at once.
      s.afterOperation = true;
    }
  });
}

function ContainerTable({ ctx, s, rows }: { ctx: ViewContext; s: State; rows: ContainerRow[] }) {
  const disabled = !ctx.app.native.desktop || ctx.busy.any.value;
  if (rows.length === 0) return <p class="muted">Nessun container.</p>;
  return (
    <div class="table-wrap">
      <table class="data-table">
        <caption class="sr-only">Container</caption>
        <thead>
          <tr>
            <th scope="col">Nome</th>
            <th scope="col">Stato</th>
            <th scope="col">ID</th>
            <th scope="col">Immagine</th>
            <th scope="col">Porte</th>
            <th scope="col">Gestione</th>
            <th scope="col">Azioni</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => {
            const backend = managedBackend(r.entry) as Backend;
            return (
              <tr key={r.entry.id}>
                <td>
                  <Data>{r.name}</Data>
                </td>
                <td>{r.state}</td>
                <td>
                  <Data as="code">{r.shortId}</Data>
                </td>
                <td>
                  <Data>{r.image}</Data>
                </td>
                <td>{r.entry.ports.trim() ? <Data>{r.ports}</Data> : r.ports}</td>
                <td>
                  {r.management}
                  {r.pendingUpdate ? <p class="note">{r.pendingUpdate}</p> : null}
                </td>
                <td>
                  <div class="row-actions">
                  {r.actions.includes("stop_remove") || r.actions.includes("remove_stopped") ? (
                    <button
                      type="button"
                      class="btn btn-small"
                      disabled={disabled}
                      onClick={() =>
                        void operate(ctx, s, { kind: "stop", backend, containerId: r.entry.id, name: r.name }, r.entry.running ? "Stop / Rimuovi container" : "Rimuovi container fermato")
                      }
                    >
                      {r.entry.running ? "Stop / Rimuovi container" : "Rimuovi container fermato"}
                    </button>
                  ) : null}
                  {r.actions.includes("configure") ? (
                    <button type="button" class="btn btn-small" onClick={() => void ctx.app.navigate(configureTarget(backend), { from: "docker-apps" })}>
                      Configura / Riavvia
                    </button>
                  ) : null}
                  </div>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function ImageTable({ ctx, s, rows }: { ctx: ViewContext; s: State; rows: ImageRow[] }) {
  const disabled = !ctx.app.native.desktop || ctx.busy.any.value;
  if (rows.length === 0) return <p class="muted">Nessuna immagine.</p>;
  return (
    <div class="table-wrap">
      <table class="data-table">
        <caption class="sr-only">Immagini</caption>
        <thead>
          <tr>
            <th scope="col">Tag</th>
            <th scope="col">ID</th>
            <th scope="col">Dimensione</th>
            <th scope="col">In uso</th>
            <th scope="col">Backend</th>
            <th scope="col">Azioni</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => {
            const backend = managedBackend(r.entry) as Backend;
            return (
              <tr key={r.entry.id}>
                <td>{r.entry.tags.length ? <Data>{r.tags}</Data> : r.tags}</td>
                <td>
                  <Data as="code">{r.shortId}</Data>
                </td>
                <td>{r.size}</td>
                <td>{r.inUse}</td>
                <td>{backend ? <Data>{r.owner}</Data> : r.owner}</td>
                <td>
                  <div class="row-actions">
                  {r.actions.includes("configure") ? (
                    <button type="button" class="btn btn-small" onClick={() => void ctx.app.navigate(configureTarget(backend), { from: "docker-apps" })}>
                      Configura / Riavvia
                    </button>
                  ) : null}
                  {r.actions.includes("update") ? (
                    <button type="button" class="btn btn-small" disabled={disabled} onClick={() => void operate(ctx, s, { kind: "update", backend }, "Aggiorna immagine...")}>
                      Aggiorna immagine...
                    </button>
                  ) : null}
                  {r.actions.includes("remove") ? (
                    <button
                      type="button"
                      class="btn btn-small"
                      disabled={disabled || r.removeDisabled}
                      onClick={() => void operate(ctx, s, { kind: "remove", imageId: r.entry.id, tags: r.entry.tags }, "Elimina immagine...")}
                    >
                      Elimina immagine...
                    </button>
                  ) : null}
                  </div>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function DockerApps({ ctx }: ViewProps) {
  const s = useMemo(createState, []);
  const desktop = ctx.app.native.desktop;
  const poller = useMemo(
    () =>
      desktop
        ? ctx.poller({
            every: kInventoryEveryMs,
            call: async () => {
              s.reading.value = true;
              return ctx.app.native.invoke<unknown>("local_inventory");
            },
            onValue: (raw) => {
              s.reading.value = false;
              const inv = readInventory(raw);
              s.rows.value = dockerRows(inv);
              s.finalUnknown.value = s.afterOperation && !inv;
              s.afterOperation = false;
            },
            onError: () => {
              s.reading.value = false;
              s.rows.value = { ok: false, message: kInventoryReadFailed, reason: null };
              if (s.afterOperation) s.finalUnknown.value = true;
              s.afterOperation = false;
            },
          })
        : null,
    [],
  );

  const rows = s.rows.value;
  const running = s.running.value;
  const outcome = s.outcome.value;
  const containers = rows?.ok ? rows.containers.map((c) => containerRow(c, rows.images)) : [];
  const images = rows?.ok ? rows.images.map((i) => imageRow(i, rows.containers)) : [];
  return (
    <section class="local-view">
      <h1>Istanze Docker locali</h1>
      <LocalLinks ctx={ctx} current="docker-apps" />
      <WebModeNotice ctx={ctx} />
      <div class="toolbar">
        <p class="muted status-line" aria-live="polite">
          {!desktop ? kInventoryWebMode : running ? busyText(running) : kInventoryIdle}
        </p>
        <button type="button" class="btn" disabled={!desktop || s.reading.value || ctx.busy.any.value} onClick={() => poller?.refresh()}>
          Aggiorna inventario
        </button>
      </div>
      {outcome ? (
        <div class={`form-message ${outcome.kind}`} role={outcome.kind === "error" ? "alert" : "status"}>
          <p>{outcome.text}</p>
          {outcome.reason ? <p>{outcome.reason}</p> : null}
        </div>
      ) : null}
      {s.finalUnknown.value ? (
        <p class="form-message error" role="alert">
          {kFinalStateUnknown}
        </p>
      ) : null}
      {rows && !rows.ok ? (
        <div class="form-message error" role="alert">
          <p>{rows.message}</p>
          {rows.reason ? <p>{rows.reason}</p> : null}
        </div>
      ) : null}
      <h2>Container</h2>
      {rows?.ok ? <ContainerTable ctx={ctx} s={s} rows={containers} /> : <p class="muted">Nessun dato Docker disponibile.</p>}
      <h2>Immagini</h2>
      {rows?.ok ? <ImageTable ctx={ctx} s={s} rows={images} /> : <p class="muted">Nessun dato Docker disponibile.</p>}
    </section>
  );
}

export const dockerAppsView: ViewDef = { id: "docker-apps", label: "Istanze Docker locali", needsLogin: false, component: DockerApps };
