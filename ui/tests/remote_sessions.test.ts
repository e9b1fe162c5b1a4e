import { describe, expect, it } from "vitest";
import {
  allTags,
  balanceAfter,
  consumption,
  durationText,
  filterSessions,
  pageOf,
  parseTags,
  sessionActions,
  stopLines,
  timeMs,
} from "../src/logic/remote_sessions";
import { readSession, type Session } from "../src/logic/session";

const now = Date.parse("2027-03-10T12:00:00Z");
const s = (v: Record<string, unknown>): Session => readSession({ id: 1, ...v })!;

describe("times", () => {
  it.each([
    ["2027-03-10T10:00:00Z", Date.parse("2027-03-10T10:00:00Z")],
    [1_800_000_000, 1_800_000_000_000],
    [1_800_000_000_500, 1_800_000_000_500],
    ["1800000000", 1_800_000_000_000],
    ["ieri", null],
    [0, null],
    [null, null],
  ])("%j reads as %j", (v, ms) => expect(timeMs(v)).toBe(ms));
});

describe("consumption estimate", () => {
  it.each([
    ["t_start first", { t_start: "2027-03-10T10:00:00Z", ready_confirmed_at: "2027-03-10T11:00:00Z", created_at: "2027-03-10T09:00:00Z" }, "t_start", 2],
    ["ready_confirmed_at without t_start", { ready_confirmed_at: "2027-03-10T11:00:00Z", created_at: "2027-03-10T09:00:00Z" }, "ready_confirmed_at", 1],
    ["created_at at last", { t_start: "", created_at: "2027-03-10T09:00:00Z" }, "created_at", 3],
    ["up to t_end", { t_start: "2027-03-10T10:00:00Z", t_end: "2027-03-10T10:30:00Z" }, "t_start", 0.5],
    ["nothing", {}, null, 0],
    ["a start in the future counts nothing", { t_start: "2027-03-10T13:00:00Z" }, "t_start", 0],
  ])("%s", (_n, times, from, hours) => {
    const c = consumption(s({ customer_usd_h: 2.3, provider_usd_h: 2, ...times }), now);
    expect(c.from).toBe(from);
    expect(c.hours).toBeCloseTo(hours, 10);
    expect(c.customerUsd).toBeCloseTo(2.3 * hours, 10);
    expect(c.providerUsd).toBeCloseTo(2 * hours, 10);
  });

  it("without a price the amount is unknown, and so is the balance after stopping", () => {
    const c = consumption(s({ t_start: "2027-03-10T10:00:00Z" }), now);
    expect(c.customerUsd).toBeNull();
    expect(balanceAfter({ balanceUsd: 10, reservedUsd: 0, availableUsd: 10 }, c)).toBeNull();
  });

  it("the confirmation shows consumption, provider estimate, wallet and the balance after", () => {
    const session = s({ customer_usd_h: 2.3, provider_usd_h: 2, t_start: "2027-03-10T10:30:00Z" });
    const lines = stopLines(session, consumption(session, now), { balanceUsd: 20, reservedUsd: 4.45, availableUsd: 15.55 });
    expect(lines).toEqual([
      "Consumo stimato finora: $3.45 (1 h 30 min a $2.30/h)",
      "Stima del provider: $3.00",
      "Wallet: saldo $20.00, riservato $4.45, disponibile $15.55",
      "Saldo stimato dopo l'arresto: $16.55",
    ]);
    expect(stopLines(session, consumption(session, now), null)).toContain("Wallet: non disponibile");
  });

  it.each([[0.2, "12 min"], [1, "1 h 00 min"], [25.5, "25 h 30 min"]])("%d h reads %s", (h, t) => expect(durationText(h)).toBe(t));
});

describe("the list", () => {
  const list = Array.from({ length: 23 }, (_, i) =>
    s({
      id: i + 1,
      created_at: new Date(now - (23 - i) * 2 * 24 * 3_600_000).toISOString(),
      archived: i % 5 === 0,
      tags: i % 3 === 0 ? ["demo", "llm"] : ["prova"],
    }),
  );

  it("pages by 10, newest first, clamping the page number", () => {
    const all = filterSessions(list, { period: "all", archived: "all", tag: "" }, now);
    expect(all.map((x) => x.id).slice(0, 3)).toEqual([23, 22, 21]);
    const p = pageOf(all, 2);
    expect([p.page, p.pages, p.items.length, p.items[0]!.id]).toEqual([2, 3, 3, 3]);
    expect(pageOf(all, 9).page).toBe(2);
    expect(pageOf([], 0)).toEqual({ items: [], page: 0, pages: 1 });
  });

  it.each([
    ["archived hidden by default", { period: "all", archived: "active", tag: "" }, 18],
    ["only archived", { period: "all", archived: "archived", tag: "" }, 5],
    ["one tag", { period: "all", archived: "all", tag: "demo" }, 8],
    ["last 7 days", { period: "7d", archived: "all", tag: "" }, 3],
    ["last 30 days, active, tagged", { period: "30d", archived: "active", tag: "prova" }, 8],
  ] as const)("%s", (_n, f, count) => {
    expect(filterSessions(list, f, now)).toHaveLength(count);
  });

  it("a session without a time is left out of a period but not of 'Sempre'", () => {
    const undated = [s({ id: 99 })];
    expect(filterSessions(undated, { period: "24h", archived: "all", tag: "" }, now)).toHaveLength(0);
    expect(filterSessions(undated, { period: "all", archived: "all", tag: "" }, now)).toHaveLength(1);
  });

  it("tags: every tag used, and typed tags without repeats", () => {
    expect(allTags(list)).toEqual(["demo", "llm", "prova"]);
    expect(parseTags(" demo, llm  demo,,")).toEqual(["demo", "llm"]);
  });
});

describe("row actions", () => {
  it.each([
    [{ status: "running" }, { stop: true, relaunch: false, archive: false, restore: false }],
    [{ status: "creating" }, { stop: true, relaunch: false, archive: false, restore: false }],
    [{ status: "stopped" }, { stop: false, relaunch: true, archive: true, restore: false }],
    [{ status: "failed" }, { stop: false, relaunch: true, archive: true, restore: false }],
    [{ status: "stopped", archived: true }, { stop: false, relaunch: false, archive: false, restore: true }],
  ])("%j offers %j", (v, want) => expect(sessionActions(s(v))).toEqual(want));
});
