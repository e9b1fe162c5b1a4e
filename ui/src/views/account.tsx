// "Account": the profile and wallet on the control plane with its top-up,
// the cloud-provider keys (write-only), the keys that let agents read the
// manual, the organisation, and the operations-agent setting.

import { signal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import {
  agentKeyBody,
  canInvite,
  displayNameBody,
  invitationBody,
  kProviderLabels,
  kRoles,
  kTransactionKinds,
  opsAgentUpdate,
  providerKeyBody,
  readAgentKeys,
  readNewAgentKey,
  readOpsAgent,
  readOrg,
  readProfile,
  readProviderKeys,
  readTransactions,
  readWallet,
  signedUsd,
  topupBody,
  usd,
  type AgentKey,
  type OpsAgent,
  type Org,
  type Profile,
  type ProviderKey,
  type Wallet,
  type WalletTransaction,
} from "../logic/account";
import type { ViewContext, ViewDef, ViewProps } from "../shell/view";
import { copyWithNotice } from "../ui/clipboard";
import { confirmAction, openDialog } from "../ui/dialog";
import { Data, errorMessage } from "../ui/text";
import { toast } from "../ui/toast";
import "./account.css";

export const kNoAgentKey = "Il control plane non ha restituito la chiave.";
export const kOpsSaved = "Impostazione dell'agente operativo salvata.";

interface Loaded {
  profile: Profile;
  wallet: Wallet;
  transactions: WalletTransaction[];
  ops: OpsAgent | null;
  opsError: string;
}

function Account({ ctx }: ViewProps) {
  const app = ctx.app;
  const st = useMemo(() => ({ data: signal<Loaded | null>(null), message: signal<{ kind: "error" | "info"; text: string } | null>(null) }), []);
  const enabled = useRef<HTMLInputElement>(null);
  const baseUrl = useRef<HTMLInputElement>(null);
  const model = useRef<HTMLInputElement>(null);

  const load = () =>
    void (async () => {
      try {
        const [me, wallet, ops] = await Promise.all([
          app.cp.get<unknown>("/v1/me", { signal: ctx.signal }),
          app.cp.get<unknown>("/v1/wallet", { signal: ctx.signal }).catch(() => null),
          app.cp.get<unknown>("/v1/settings/ops-agent", { signal: ctx.signal }).then(
            (v) => ({ ok: true as const, v }),
            (e: unknown) => ({ ok: false as const, e }),
          ),
        ]);
        if (!ctx.alive) return;
        const fromMe = readWallet(me);
        const w = wallet === null ? fromMe : readWallet(wallet);
        st.data.value = {
          profile: readProfile(me),
          wallet: { ...w, available: w.available ?? fromMe.available },
          transactions: readTransactions(wallet),
          ops: ops.ok ? readOpsAgent(ops.v) : null,
          opsError: ops.ok ? "" : errorMessage(ops.e),
        };
      } catch (e) {
        ctx.fail(e);
      }
    })();
  useEffect(load, []);

  const save = (e: Event) => {
    e.preventDefault();
    void ctx.busy.run("ops", async () => {
      st.message.value = null;
      const wanted: OpsAgent = {
        enabled: enabled.current?.checked ?? false,
        baseUrl: baseUrl.current?.value ?? "",
        model: model.current?.value ?? "",
      };
      const update = opsAgentUpdate(wanted);
      if (!update.ok) return void (st.message.value = { kind: "error", text: update.error });
      try {
        await app.cp.request("/v1/settings/ops-agent", { method: "PUT", body: update.body, signal: ctx.signal });
        if (!ctx.alive) return;
        const d = st.data.peek();
        if (d) st.data.value = { ...d, ops: { enabled: update.body.enabled, baseUrl: update.body.base_url, model: update.body.model }, opsError: "" };
        toast(kOpsSaved);
      } catch (err) {
        if (ctx.alive) st.message.value = { kind: "error", text: errorMessage(err) };
      }
    });
  };

  const d = st.data.value;
  const message = st.message.value;
  if (d === null) {
    return (
      <section class="panel">
        <h1>Account</h1>
        <p class="muted">Caricamento account…</p>
      </section>
    );
  }
  const busy = ctx.busy.is("ops");
  return (
    <section class="account">
      <h1>Account</h1>
      <section class="panel" aria-labelledby="account-profile">
        <h2 id="account-profile">Profilo</h2>
        <dl class="facts">
          <dt>Nome</dt>
          <dd>
            <Data>{d.profile.displayName || "—"}</Data>
          </dd>
          <dt>Email</dt>
          <dd>
            <Data>{d.profile.email || "—"}</Data>
          </dd>
          <dt>Control plane</dt>
          <dd>
            <Data as="code">{app.settings.current.apiUrl}</Data>
          </dd>
        </dl>
        <DisplayNameForm ctx={ctx} current={d.profile.displayName} reload={load} />
      </section>
      <section class="panel" aria-labelledby="account-wallet">
        <h2 id="account-wallet">Wallet</h2>
        <dl class="facts">
          <dt>Disponibile</dt>
          <dd>
            <Data>{usd(d.wallet.available)}</Data>
          </dd>
          {d.wallet.balance !== null ? (
            <>
              <dt>Saldo</dt>
              <dd>
                <Data>{usd(d.wallet.balance)}</Data>
              </dd>
            </>
          ) : null}
          {d.wallet.reserved !== null ? (
            <>
              <dt>Riservato</dt>
              <dd>
                <Data>{usd(d.wallet.reserved)}</Data>
              </dd>
            </>
          ) : null}
        </dl>
        <TopupForm ctx={ctx} reload={load} />
        <Transactions list={d.transactions} />
      </section>
      <ProviderKeys ctx={ctx} />
      <AgentKeys ctx={ctx} />
      <Organisation ctx={ctx} />
      <section class="panel" aria-labelledby="account-ops">
        <h2 id="account-ops">Agente operativo</h2>
        <p class="muted">Il control plane usa questo endpoint compatibile OpenAI come agente per le operazioni. Puoi sceglierne uno anche da Local Resource con «Usa come ops».</p>
        {d.ops === null ? (
          <p class="form-message error">
            <Data>{d.opsError}</Data>
          </p>
        ) : (
          <form class="ops-form" noValidate onSubmit={save} key={`${d.ops.enabled}|${d.ops.baseUrl}|${d.ops.model}`}>
            <div class="check">
              <input ref={enabled} id="ops-enabled" type="checkbox" defaultChecked={d.ops.enabled} disabled={busy} />
              <label for="ops-enabled">Agente operativo attivo</label>
            </div>
            <div class="field">
              <label for="ops-url">Indirizzo dell'endpoint</label>
              <input ref={baseUrl} id="ops-url" type="url" placeholder="http://127.0.0.1:11434/v1" spellcheck={false} defaultValue={d.ops.baseUrl} disabled={busy} />
            </div>
            <div class="field">
              <label for="ops-model">Modello</label>
              <input ref={model} id="ops-model" type="text" spellcheck={false} defaultValue={d.ops.model} disabled={busy} />
            </div>
            <button type="submit" class="btn btn-primary" disabled={busy}>
              Salva
            </button>
            <div class={message ? `form-message ${message.kind}` : "form-message"} role="alert">
              {message ? message.text : null}
            </div>
          </form>
        )}
      </section>
    </section>
  );
}

// ---------------------------------------------------------------- profile and wallet

/** A section's own answer from the control plane: loaded on entry, read again after each change. */
function useSection<T>(ctx: ViewContext, path: string, read: (v: unknown) => T) {
  const st = useMemo(() => ({ value: signal<T | null>(null), error: signal("") }), []);
  const reload = () =>
    void ctx.app.cp.get<unknown>(path, { signal: ctx.signal }).then(
      (v) => {
        st.value.value = read(v);
        st.error.value = "";
      },
      (e: unknown) => {
        if (ctx.alive) st.error.value = errorMessage(e);
      },
    );
  useEffect(reload, []);
  return { value: st.value.value, error: st.error.value, reload };
}

/** Runs a change: refused while it runs, its failure shown as a notice, the section read again after. */
async function change(ctx: ViewContext, key: string, reload: () => void, fn: () => Promise<string | null>): Promise<void> {
  try {
    const r = await ctx.busy.run(key, fn);
    if (r.ran && r.value) toast(r.value);
  } catch (e) {
    toast(errorMessage(e), "error");
  } finally {
    reload();
  }
}

function DisplayNameForm({ ctx, current, reload }: { ctx: ViewContext; current: string; reload: () => void }) {
  const input = useRef<HTMLInputElement>(null);
  const submit = (e: Event) => {
    e.preventDefault();
    void change(ctx, "name", reload, async () => {
      const checked = displayNameBody(input.current?.value ?? "");
      if (!checked.ok) throw new Error(checked.error);
      const me = await ctx.app.cp.request<Record<string, unknown>>("/v1/me", { method: "PUT", body: checked.body });
      if (me && ctx.alive) ctx.app.user.value = me;
      return "Nome aggiornato.";
    });
  };
  return (
    <form class="account-inline" onSubmit={submit} key={current}>
      <div class="field">
        <label for="account-name">Nome visualizzato</label>
        <input ref={input} id="account-name" type="text" autocomplete="name" defaultValue={current} maxLength={80} />
      </div>
      <button type="submit" class="btn" disabled={ctx.busy.is("name")}>
        Cambia nome
      </button>
    </form>
  );
}

function TopupForm({ ctx, reload }: { ctx: ViewContext; reload: () => void }) {
  const amount = useRef<HTMLInputElement>(null);
  const note = useRef<HTMLInputElement>(null);
  const submit = (e: Event) => {
    e.preventDefault();
    void change(ctx, "topup", reload, async () => {
      const checked = topupBody(amount.current?.value ?? "", note.current?.value ?? "");
      if (!checked.ok) throw new Error(checked.error);
      const ok = await confirmAction({
        title: "Richiedere la ricarica?",
        body: <p>{`Ricarica del wallet di $${checked.body.amount_usd.toFixed(2)}.`}</p>,
        confirmLabel: "Richiedi ricarica",
      });
      if (!ok) return null;
      const answer = await ctx.app.cp.post<Record<string, unknown>>("/v1/wallet/topup", checked.body);
      if (amount.current) amount.current.value = "";
      if (note.current) note.current.value = "";
      const message = answer && typeof answer.message === "string" ? answer.message : "";
      return message || "Richiesta di ricarica inviata.";
    });
  };
  return (
    <form class="account-inline" onSubmit={submit}>
      <div class="field">
        <label for="topup-amount">Ricarica (USD)</label>
        <input ref={amount} id="topup-amount" type="text" inputMode="decimal" placeholder="25" />
      </div>
      <div class="field">
        <label for="topup-note">Nota (facoltativa)</label>
        <input ref={note} id="topup-note" type="text" maxLength={200} />
      </div>
      <button type="submit" class="btn btn-primary" disabled={ctx.busy.is("topup")}>
        Richiedi ricarica
      </button>
    </form>
  );
}

function when(iso: string): string {
  return iso ? iso.replace("T", " ").replace(/\.\d+/, "").replace(/Z$/, " UTC") : "—";
}

function Transactions({ list }: { list: WalletTransaction[] }) {
  if (list.length === 0) return null;
  return (
    <details class="account-details">
      <summary>Movimenti del wallet</summary>
      <div class="table-wrap">
        <table class="data-table">
          <thead>
            <tr>
              <th scope="col">Data</th>
              <th scope="col">Tipo</th>
              <th scope="col">Importo</th>
              <th scope="col">Nota</th>
            </tr>
          </thead>
          <tbody>
            {list.slice(0, 50).map((t) => (
              <tr key={t.id}>
                <td translate={false}>{when(t.at)}</td>
                <td>{kTransactionKinds[t.kind] ?? t.kind}</td>
                <td translate={false}>{signedUsd(t.amount)}</td>
                <td>
                  <Data>{t.sessionId !== null ? `#${t.sessionId} ${t.note}` : t.note}</Data>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </details>
  );
}

// ---------------------------------------------------------------- cloud-provider keys

function ProviderKeys({ ctx }: { ctx: ViewContext }) {
  const keys = useSection(ctx, "/v1/account/provider-keys", readProviderKeys);
  return (
    <section class="panel" aria-labelledby="account-provider-keys">
      <h2 id="account-provider-keys">Chiavi dei provider cloud</h2>
      <p class="muted">Le chiavi con cui il control plane noleggia le macchine a tuo nome. Sono solo in scrittura: dopo il salvataggio il control plane ne mostra solo le ultime cifre.</p>
      {keys.error ? (
        <p class="form-message error">
          <Data>{keys.error}</Data>
        </p>
      ) : null}
      {keys.value === null ? null : (
        <div class="account-keys">
          {keys.value.map((k) => (
            <ProviderKeyRow key={k.provider} ctx={ctx} k={k} reload={keys.reload} />
          ))}
        </div>
      )}
    </section>
  );
}

function ProviderKeyRow({ ctx, k, reload }: { ctx: ViewContext; k: ProviderKey; reload: () => void }) {
  // The key typed here lives only in the field: it is read at submit and the field emptied at once.
  const input = useRef<HTMLInputElement>(null);
  const label = kProviderLabels[k.provider] ?? k.provider;
  const id = `provider-key-${k.provider}`;
  const save = (e: Event) => {
    e.preventDefault();
    const typed = input.current?.value ?? "";
    if (input.current) input.current.value = "";
    void change(ctx, `pkey:${k.provider}`, reload, async () => {
      const checked = providerKeyBody(typed);
      if (!checked.ok) throw new Error(checked.error);
      await ctx.app.cp.request(`/v1/account/provider-keys/${encodeURIComponent(k.provider)}`, { method: "PUT", body: checked.body });
      return "Chiave salvata.";
    });
  };
  const remove = () =>
    void change(ctx, `pkey:${k.provider}`, reload, async () => {
      const ok = await confirmAction({ title: "Rimuovere la chiave?", body: <p>{`Il control plane non potrà più usare ${label} a tuo nome.`}</p>, confirmLabel: "Rimuovi", danger: true });
      if (!ok) return null;
      await ctx.app.cp.request(`/v1/account/provider-keys/${encodeURIComponent(k.provider)}`, { method: "DELETE" });
      return "Chiave rimossa.";
    });
  const busy = ctx.busy.is(`pkey:${k.provider}`);
  return (
    <form class="account-key-row" onSubmit={save} autocomplete="off">
      <div class="account-key-name">
        <strong translate={false}>{label}</strong>{" "}
        {k.set ? (
          <span class="state-on">
            {"impostata "}
            <Data as="code">{k.masked || "…"}</Data>
          </span>
        ) : (
          <span class="state-off">non impostata</span>
        )}
      </div>
      <div class="field">
        <label for={id}>{k.set ? "Sostituisci la chiave" : "Nuova chiave"}</label>
        <input ref={input} id={id} type="password" autocomplete="new-password" spellcheck={false} disabled={busy} />
      </div>
      <div class="row-actions">
        <button type="submit" class="btn btn-primary" disabled={busy}>
          Salva chiave
        </button>
        {k.set ? (
          <button type="button" class="btn" disabled={busy} onClick={remove}>
            Rimuovi
          </button>
        ) : null}
      </div>
    </form>
  );
}

// ---------------------------------------------------------------- keys for agents

function AgentKeys({ ctx }: { ctx: ViewContext }) {
  const keys = useSection(ctx, "/v1/account/agent-keys", readAgentKeys);
  const name = useRef<HTMLInputElement>(null);
  const manual = `${ctx.app.settings.current.apiUrl}/v1/manual`;
  const create = (e: Event) => {
    e.preventDefault();
    void change(ctx, "agent-key", keys.reload, async () => {
      const checked = agentKeyBody(name.current?.value ?? "");
      if (!checked.ok) throw new Error(checked.error);
      const created = readNewAgentKey(await ctx.app.cp.post<unknown>("/v1/account/agent-keys", checked.body));
      if (!created) throw new Error(kNoAgentKey);
      if (name.current) name.current.value = "";
      await showNewKey(created.key, created.row);
      return null;
    });
  };
  const revoke = (k: AgentKey) =>
    void change(ctx, `akey:${k.id}`, keys.reload, async () => {
      const ok = await confirmAction({ title: "Revocare la chiave?", body: <p>{`Gli agenti che usano «${k.name}» non potranno più leggere il manuale.`}</p>, confirmLabel: "Revoca", danger: true });
      if (!ok) return null;
      await ctx.app.cp.request(`/v1/account/agent-keys/${encodeURIComponent(k.id)}`, { method: "DELETE" });
      return "Chiave revocata.";
    });
  return (
    <section class="panel" aria-labelledby="account-agent-keys">
      <h2 id="account-agent-keys">Chiavi per agenti</h2>
      <p class="muted">Un agente (per esempio un assistente di coding) può leggere il manuale del control plane con una chiave sua, che non apre nient'altro del tuo account.</p>
      <p>
        {"Indirizzo del manuale: "}
        <Data as="code">{manual}</Data>
      </p>
      {keys.error ? (
        <p class="form-message error">
          <Data>{keys.error}</Data>
        </p>
      ) : null}
      {keys.value && keys.value.length > 0 ? (
        <div class="table-wrap">
          <table class="data-table">
            <thead>
              <tr>
                <th scope="col">Nome</th>
                <th scope="col">Inizio della chiave</th>
                <th scope="col">Creata</th>
                <th scope="col">Ultimo uso</th>
                <th scope="col">Azioni</th>
              </tr>
            </thead>
            <tbody>
              {keys.value.map((k) => (
                <tr key={k.id}>
                  <td>
                    <Data>{k.name}</Data>
                  </td>
                  <td>
                    <Data as="code">{`${k.prefix}…`}</Data>
                  </td>
                  <td translate={false}>{when(k.createdAt)}</td>
                  <td translate={false}>{when(k.lastUsedAt)}</td>
                  <td>
                    <button type="button" class="btn" disabled={ctx.busy.is(`akey:${k.id}`)} onClick={() => revoke(k)}>
                      Revoca
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : keys.value ? (
        <p class="muted">Nessuna chiave per agenti.</p>
      ) : null}
      <form class="account-inline" onSubmit={create}>
        <div class="field">
          <label for="agent-key-name">Nome della nuova chiave</label>
          <input ref={name} id="agent-key-name" type="text" maxLength={60} placeholder="assistente di coding" />
        </div>
        <button type="submit" class="btn btn-primary" disabled={ctx.busy.is("agent-key")}>
          Crea chiave
        </button>
      </form>
    </section>
  );
}

/** The new key is never shown: only its beginning, and a button that copies it. It is gone once the dialog closes. */
function showNewKey(key: string, row: AgentKey): Promise<"ok"> {
  return openDialog<"ok">(
    (close) => (
      <>
        <h2>Chiave per agenti creata</h2>
        <p>
          <Data>{row.name}</Data> <Data as="code">{`${row.prefix}…`}</Data>
        </p>
        <p>La chiave non verrà più mostrata né salvata in questa app: copiala ora e consegnala all'agente.</p>
        <div class="dialog-actions">
          <button type="button" class="btn" onClick={() => void copyWithNotice(key)}>
            Copia la chiave
          </button>
          <button type="button" class="btn btn-primary" onClick={() => close("ok")}>
            Fatto
          </button>
        </div>
      </>
    ),
    "ok",
    "Chiave per agenti creata",
  );
}

// ---------------------------------------------------------------- organisation

function Organisation({ ctx }: { ctx: ViewContext }) {
  const org = useSection(ctx, "/v1/account/org", (v) => ({ org: readOrg(v) }));
  const email = useRef<HTMLInputElement>(null);
  const role = useRef<HTMLSelectElement>(null);
  const o: Org | null = org.value?.org ?? null;
  const invite = (e: Event) => {
    e.preventDefault();
    void change(ctx, "invite", org.reload, async () => {
      const checked = invitationBody(email.current?.value ?? "", role.current?.value ?? "member");
      if (!checked.ok) throw new Error(checked.error);
      await ctx.app.cp.post("/v1/account/org/invitations", checked.body);
      if (email.current) email.current.value = "";
      return "Invito inviato.";
    });
  };
  const withdraw = (id: string) =>
    void change(ctx, `inv:${id}`, org.reload, async () => {
      await ctx.app.cp.request(`/v1/account/org/invitations/${encodeURIComponent(id)}`, { method: "DELETE" });
      return "Invito ritirato.";
    });
  return (
    <section class="panel" aria-labelledby="account-org">
      <h2 id="account-org">Organizzazione</h2>
      {org.error ? (
        <p class="form-message error">
          <Data>{org.error}</Data>
        </p>
      ) : null}
      {org.value === null ? null : o === null ? (
        <p class="muted">Non fai parte di un'organizzazione.</p>
      ) : (
        <>
          <dl class="facts">
            <dt>Nome</dt>
            <dd>
              <Data>{o.name}</Data>
            </dd>
            <dt>Il tuo ruolo</dt>
            <dd>{kRoles[o.role] ?? o.role}</dd>
          </dl>
          <h3>Membri</h3>
          <ul class="account-list">
            {o.members.map((m) => (
              <li key={m.email}>
                <Data>{m.name ? `${m.name} <${m.email}>` : m.email}</Data> <span class="muted">{kRoles[m.role] ?? m.role}</span>
              </li>
            ))}
          </ul>
          {o.invitations.length > 0 ? (
            <>
              <h3>Inviti in attesa</h3>
              <ul class="account-list">
                {o.invitations.map((i) => (
                  <li key={i.id}>
                    <Data>{i.email}</Data> <span class="muted">{kRoles[i.role] ?? i.role}</span>{" "}
                    {canInvite(o) ? (
                      <button type="button" class="btn" disabled={ctx.busy.is(`inv:${i.id}`)} onClick={() => withdraw(i.id)}>
                        Ritira
                      </button>
                    ) : null}
                  </li>
                ))}
              </ul>
            </>
          ) : null}
          {canInvite(o) ? (
            <form class="account-inline" onSubmit={invite}>
              <div class="field">
                <label for="invite-email">Email da invitare</label>
                <input ref={email} id="invite-email" type="email" autocomplete="off" />
              </div>
              <div class="field">
                <label for="invite-role">Ruolo</label>
                <select ref={role} id="invite-role" defaultValue="member">
                  <option value="member">membro</option>
                  <option value="admin">amministratore</option>
                </select>
              </div>
              <button type="submit" class="btn btn-primary" disabled={ctx.busy.is("invite")}>
                Invita
              </button>
            </form>
          ) : null}
        </>
      )}
    </section>
  );
}

export const accountView: ViewDef = { id: "account", label: "Account", needsLogin: true, component: Account };
