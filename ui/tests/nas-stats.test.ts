import { describe, expect, it } from "vitest";
import {
  browsePath,
  childPath,
  createStoreBody,
  diskVerdict,
  formatBytes,
  formatDuration,
  freeDiskBytes,
  hubCopyBody,
  kBadDisk,
  kBadRepo,
  kBadRevision,
  kNoCountry,
  kNoSession,
  parentPath,
  readModelCache,
  sessionCopyBody,
} from "../src/logic/nas";
import { chartModel, niceStep, readPriceStats } from "../src/logic/stats";

describe("model store", () => {
  it("reads the store, its models and its jobs defensively", () => {
    const cache = readModelCache({
      store: { status: "running", country: "IT", disk_gb: 500, used_gb: 20, free_gb: 480, usd_h: 0.12 },
      entries: [
        { id: 3, repo: "org/a", revision: "main", size_gb: 2, status: "verified", locations: ["store", "local"] },
        { id: "x", repo: "bad" },
        { id: 4, repo: "org/b", size_bytes: 1000, status: "unverified", local_copy: false },
      ],
      jobs: [
        { id: 1, kind: "verify", status: "done", progress: 1 },
        { id: 2, kind: "copy_hub", status: "running", progress: 1.7, eta_s: 12 },
      ],
    });
    expect(cache.store).toMatchObject({ status: "running", freeGb: 480, usdH: 0.12 });
    expect(cache.entries.map((e) => [e.id, e.verified, e.local, e.sizeBytes])).toEqual([
      [3, true, true, 2 * 1024 ** 3],
      [4, false, false, 1000],
    ]);
    expect(cache.jobs.map((j) => [j.id, j.progress])).toEqual([
      [2, 1],
      [1, 1],
    ]);
    expect(readModelCache(null).store.status).toBe("absent");
    expect(readModelCache({ store: { status: "exploded" } }).store.status).toBe("absent");
  });

  it.each([
    ["IT", "500", { ok: true, body: { country: "IT", disk_gb: 500 } }],
    ["IT", " 50 ", { ok: true, body: { country: "IT", disk_gb: 50 } }],
    ["IT", "49", { ok: false, error: kBadDisk }],
    ["IT", "10001", { ok: false, error: kBadDisk }],
    ["IT", "1e3", { ok: false, error: kBadDisk }],
    ["IT", "", { ok: false, error: kBadDisk }],
    ["", "500", { ok: false, error: kNoCountry }],
  ])("store machine in %j with %j GB", (country, disk, out) => expect(createStoreBody(country, disk)).toEqual(out));

  it.each([
    ["Qwen/Qwen3-32B", "", { ok: true, body: { source: "hub", repo: "Qwen/Qwen3-32B" } }],
    [" org/name ", "refs/pr/1", { ok: true, body: { source: "hub", repo: "org/name", revision: "refs/pr/1" } }],
    ["org/name", "../x", { ok: false, error: kBadRevision }],
    ["name", "", { ok: false, error: kBadRepo }],
    ["org/../etc", "", { ok: false, error: kBadRepo }],
    ["https://hub.example/org/name", "", { ok: false, error: kBadRepo }],
    ["org/na me", "", { ok: false, error: kBadRepo }],
  ])("copy from a hub %j @ %j", (repo, rev, out) => expect(hubCopyBody(repo, rev)).toEqual(out));

  it("copy from a session needs one", () => {
    expect(sessionCopyBody(7)).toEqual({ ok: true, body: { source: "session", session_id: 7 } });
    expect(sessionCopyBody(null)).toEqual({ ok: false, error: kNoSession });
  });

  it("walks folders and encodes names from outside", () => {
    expect(childPath("/", "org")).toBe("/org");
    expect(childPath("/org", "name")).toBe("/org/name");
    expect(parentPath("/org/name")).toBe("/org");
    expect(parentPath("/org")).toBe("/");
    expect(parentPath("/")).toBe("/");
    expect(browsePath("/org/a b&c")).toBe("/v1/model-cache/browse?path=%2Forg%2Fa%20b%26c");
  });

  it("judges the free disk before a copy to this computer", () => {
    const inventory = { host: { disk_available_bytes: 100 * 1024 ** 3 }, docker: {} };
    expect(freeDiskBytes(inventory)).toBe(100 * 1024 ** 3);
    expect(freeDiskBytes({ host: { disk_available_bytes: null } })).toBeNull();
    expect(diskVerdict(90 * 1024 ** 3, freeDiskBytes(inventory))).toBe("fits");
    expect(diskVerdict(98 * 1024 ** 3, freeDiskBytes(inventory))).toBe("too-small");
    expect(diskVerdict(1, null)).toBe("unknown");
  });

  it.each([
    [null, "—"],
    [512, "512 B"],
    [1536, "1.50 KB"],
    [2 * 1024 ** 3, "2.00 GB"],
    [64.25 * 1024 ** 3, "64.3 GB"],
  ])("bytes %j → %s", (b, s) => expect(formatBytes(b)).toBe(s));

  it.each([
    [45, "45 s"],
    [61, "2 min"],
    [3600, "1 h 00 min"],
    [3661, "1 h 02 min"],
    [null, "—"],
  ])("duration %j → %s", (s, t) => expect(formatDuration(s)).toBe(t));
});

describe("price statistics", () => {
  const answer = {
    generated_at: "2026-06-01T00:00:00Z",
    skus: [
      { sku_id: "b", provider: "vast", gpu_name: "A100", median_usd_h: 1.5, history: [{ date: "2026-05-02", median_usd_h: 1.4 }, { date: "2026-05-01", median_usd_h: 1.2 }] },
      { sku_id: "a", provider: "vast", gpu_name: "RTX 4090", median_usd_h: 0.4, history: [] },
      { sku_id: "c", provider: "aws", gpu_name: "H100", median_usd_h: 9 },
      { provider: "vast" },
    ],
  };

  it("reads SKUs sorted by provider and median, history by date", () => {
    const { skus } = readPriceStats(answer);
    expect(skus.map((s) => s.skuId)).toEqual(["c", "a", "b"]);
    expect(skus[2]!.history.map((p) => p.date)).toEqual(["2026-05-01", "2026-05-02"]);
  });

  it.each([
    [1, 4, 0.5],
    [0.3, 4, 0.1],
    [7, 4, 2],
    [30, 4, 10],
    [0, 4, 1],
  ])("step for span %s over %s ticks is %s", (span, n, step) => expect(niceStep(span, n)).toBeCloseTo(step));

  it("draws the median through the days and the band from min to max, inside the frame", () => {
    const m = chartModel(
      [
        { date: "2026-05-01", min: 1, median: 1.5, max: 2 },
        { date: "2026-05-02", min: null, median: null, max: null },
        { date: "2026-05-03", min: 1.2, median: 1.4, max: 3 },
      ],
      200,
      100,
    )!;
    const points = m.median.split(" ").map((p) => p.split(",").map(Number));
    expect(points).toHaveLength(2);
    // Left and right edges of the plot; higher prices higher up.
    expect(points[0]![0]).toBe(52);
    expect(points[1]![0]).toBe(188);
    expect(m.band.split(" ")).toHaveLength(4);
    for (const [x, y] of m.band.split(" ").map((p) => p.split(",").map(Number))) {
      expect(x).toBeGreaterThanOrEqual(52);
      expect(y).toBeGreaterThanOrEqual(10);
      expect(y).toBeLessThanOrEqual(74);
    }
    expect(m.yTicks[0]!.label).toBe("$1.0");
    expect(m.yTicks.at(-1)!.label).toBe("$3.0");
    expect(chartModel([])).toBeNull();
    // A flat price still gets a scale.
    expect(chartModel([{ date: "2026-05-01", min: 2, median: 2, max: 2 }])!.yTicks.length).toBeGreaterThan(1);
  });
});
