// One recipe's card: what it is, where it runs, whether it fits this computer
// and why, and where its actions lead. Names, descriptions and links come
// from catalog data: shown as text, links only when they pass the link rule.

import { useSignal } from "@preact/signals";
import { Component } from "preact";
import { storeBadge, sessionBadge, type SessionBadge } from "../logic/badges";
import { cardId, type Jump } from "../logic/catalog_view";
import { gatingNotice, hardwareBadge, kBlockedActionTitle, resourceBadge, type FitVerdict } from "../logic/fit";
import type { CachePresence } from "../logic/filters";
import { canCheckServer, kServerCheckLabel, serverFoundMessage, serverMissingMessage, serverPort } from "../logic/local_server";
import { deploymentKind, displayName, isAbliterated, kDeploymentLabels, recipeLinks, recipeTypes, stars, type Recipe } from "../logic/recipe";
import type { CardAction } from "../catalog/targets";
import { Data } from "../ui/text";

const kStateClass = { compatible: "ok", insufficient: "bad", unknown: "warn" } as const;
const kHardwareClass = { compatible: "ok", unsupported: "bad", unknown: "warn" } as const;

export interface CardProps {
  recipe: Recipe;
  verdict: FitVerdict;
  /** The action when its view exists in the page. */
  action: CardAction | null;
  jumps: Jump[];
  store: CachePresence | undefined;
  storeCountry: string | null;
  sessions: SessionBadge[] | undefined;
  /** Labels of the service types and engines by id (catalog data). */
  labels: { types: ReadonlyMap<string, string>; engines: ReadonlyMap<string, string> };
  onAction(action: CardAction): void;
  onJump(target: Recipe): void;
  /** The `/models` of the recipe's port on this computer; null when nothing answers. */
  checkServer(port: number): Promise<string[] | null>;
}

function metrics(r: Recipe): string[] {
  const out: string[] = [];
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? String(Math.round(v * 100) / 100).replace(".", ",") : null);
  const tok = num(r.measured_tok_s);
  if (tok) out.push(`${tok} token/s`);
  const usd = num(r.measured_usd_h);
  if (usd) out.push(`${usd} USD/h`);
  const img = num(r.measured_images_per_min);
  if (img) out.push(`${img} img/min`);
  const clip = num(r.measured_video_s_per_clip);
  if (clip) out.push(`${clip} s/clip`);
  return out;
}

function sameVerdict(a: FitVerdict, b: FitVerdict): boolean {
  if (a === b) return true;
  if (a.state !== b.state || a.hardware !== b.hardware || a.hardwareNote !== b.hardwareNote || a.blocked !== b.blocked) return false;
  return a.reasons.length === b.reasons.length && a.reasons.every((r, i) => r === b.reasons[i]);
}

// A card is drawn again only when something it shows changed: the verdicts
// are worked out every 15 s, but most of them come out the same.
function sameCard(a: CardProps, b: CardProps): boolean {
  return (
    a.recipe === b.recipe &&
    sameVerdict(a.verdict, b.verdict) &&
    a.action === b.action &&
    a.jumps === b.jumps &&
    a.store === b.store &&
    a.storeCountry === b.storeCountry &&
    a.sessions === b.sessions &&
    a.labels === b.labels
  );
}

/** The card, skipped when its props show the same thing (preact/compat's memo would bring all of compat along). */
export class RecipeCard extends Component<CardProps> {
  override shouldComponentUpdate(next: CardProps): boolean {
    return !sameCard(this.props, next);
  }

  override render(p: CardProps) {
    return <Card {...p} />;
  }
}

function Card(p: CardProps) {
  const r = p.recipe;
  const v = p.verdict;
  const kind = deploymentKind(r);
  const id = cardId(r);
  const s = stars(r);
  const gate = gatingNotice(r, v);
  const check = useSignal<string | null>(null);
  const checking = useSignal(false);
  const port = serverPort(r);
  const measured = metrics(r);
  const links = recipeLinks(r);

  const verify = async () => {
    if (port === null || checking.peek()) return;
    checking.value = true;
    try {
      const ids = await p.checkServer(port);
      check.value = ids === null ? serverMissingMessage(port, r) : serverFoundMessage(port, ids);
    } finally {
      checking.value = false;
    }
  };

  return (
    <article class="recipe-card" id={id} tabIndex={-1} aria-labelledby={`${id}-name`}>
      <header class="recipe-head">
        <h3 id={`${id}-name`}>
          <Data>{displayName(r)}</Data>
        </h3>
        <p class="recipe-ids muted">
          <Data as="code">{r.id}</Data>
          {r.model_id && r.model_id !== r.id ? (
            <>
              {" · "}
              <Data as="code">{r.model_id}</Data>
            </>
          ) : null}
        </p>
      </header>
      <ul class="badges" aria-label="Caratteristiche">
        {r.engine ? (
          <li class="badge">
            <Data>{p.labels.engines.get(r.engine) ?? r.engine}</Data>
          </li>
        ) : null}
        {recipeTypes(r).map((t) => (
          <li class="badge" key={t}>
            <Data>{p.labels.types.get(t) ?? t}</Data>
          </li>
        ))}
        <li class="badge">{s === null ? "Senza valutazione" : `${s} stelle su 5`}</li>
        {isAbliterated(r) ? <li class="badge badge-warn">Abliterated</li> : null}
        {r.advanced_only ? <li class="badge">Avanzata</li> : null}
        {p.store ? <li class="badge badge-info">{storeBadge(p.store, p.storeCountry)}</li> : null}
        {(p.sessions ?? []).map((x) => (
          <li class="badge badge-info" key={x.id}>
            {sessionBadge(x)}
          </li>
        ))}
      </ul>
      {r.description ? (
        <p class="recipe-description">
          <Data>{r.description}</Data>
        </p>
      ) : null}
      {measured.length > 0 || r.measured_at ? (
        <p class="muted recipe-metrics">
          {measured.length > 0 ? <Data>{measured.join(" · ")}</Data> : null}
          {r.measured_at ? <span>{`${measured.length > 0 ? " · " : ""}Misurato: ${r.measured_at}`}</span> : null}
        </p>
      ) : null}

      <section class="fit" aria-label={`Verifica hardware: ${displayName(r)}`}>
        <ul class="badges">
          <li class="badge fit-kind">{kDeploymentLabels[kind]}</li>
          <li class={`badge fit-state badge-${kStateClass[v.state]}`}>{resourceBadge(v)}</li>
          <li class={`badge fit-hardware badge-${kHardwareClass[v.hardware]}`}>{hardwareBadge(v)}</li>
        </ul>
        {v.hardwareNote ? <p class="fit-note">{v.hardwareNote}</p> : null}
        {v.reasons.length > 0 ? (
          <ul class="fit-reasons">
            {v.reasons.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        ) : null}
        {gate ? <p class={v.blocked ? "fit-gate fit-blocked" : "fit-gate"}>{gate}</p> : null}
      </section>

      <div class="recipe-actions">
        {p.action ? (
          <button
            type="button"
            class="btn btn-primary"
            disabled={p.action.local && v.blocked}
            title={p.action.local && v.blocked ? kBlockedActionTitle : undefined}
            onClick={() => p.action && p.onAction(p.action)}
          >
            {p.action.label}
          </button>
        ) : null}
        {canCheckServer(r, v) ? (
          <button type="button" class="btn" disabled={checking.value} onClick={() => void verify()}>
            {kServerCheckLabel}
          </button>
        ) : null}
        {p.jumps.map((j) => (
          <button type="button" class="btn btn-link" key={j.target.id} onClick={() => p.onJump(j.target)}>
            {j.label}
          </button>
        ))}
      </div>
      {check.value ? (
        <p class="server-check" role="status">
          {check.value}
        </p>
      ) : null}
      {links.length > 0 ? (
        <ul class="recipe-links" aria-label="Link">
          {links.map((l) => (
            <li key={l.url}>
              <a href={l.url} rel="noopener noreferrer" target="_blank">
                {l.label}
              </a>
            </li>
          ))}
        </ul>
      ) : null}
    </article>
  );
}
