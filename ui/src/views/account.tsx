// "Account": the profile and wallet on the control plane, and the
// operations-agent setting. (Keys, organisation and top-up come later.)

import { signal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { opsAgentUpdate, readOpsAgent, readProfile, readWallet, usd, type OpsAgent, type Profile, type Wallet } from "../logic/account";
import type { ViewDef, ViewProps } from "../shell/view";
import { Data, errorMessage } from "../ui/text";
import { toast } from "../ui/toast";

export const kOpsSaved = "Impostazione dell'agente operativo salvata.";

interface Loaded {
  profile: Profile;
  wallet: Wallet;
  ops: OpsAgent | null;
  opsError: string;
}

function Account({ ctx }: ViewProps) {
  const app = ctx.app;
  const st = useMemo(() => ({ data: signal<Loaded | null>(null), message: signal<{ kind: "error" | "info"; text: string } | null>(null) }), []);
  const enabled = useRef<HTMLInputElement>(null);
  const baseUrl = useRef<HTMLInputElement>(null);
  const model = useRef<HTMLInputElement>(null);

  useEffect(() => {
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
          ops: ops.ok ? readOpsAgent(ops.v) : null,
          opsError: ops.ok ? "" : errorMessage(ops.e),
        };
      } catch (e) {
        ctx.fail(e);
      }
    })();
  }, []);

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
      </section>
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

export const accountView: ViewDef = { id: "account", label: "Account", needsLogin: true, component: Account };
