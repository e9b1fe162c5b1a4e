// This computer's resources for the fit verdicts: one `local_inventory` at a
// time, kept as the last snapshot. The catalog, the local application's
// configurator and the speech view all read the same one.

import { signal } from "@preact/signals";
import { isStale, kInventoryFailed, kInventoryWebMode, readInventory, type Snapshot } from "../logic/inventory";

export interface SnapshotDeps {
  /** False in a plain browser: there is no inventory to ask for. */
  desktop: boolean;
  /** `local_inventory`. */
  inventory(): Promise<unknown>;
  now(): number;
}

export class SnapshotSource {
  /** The last snapshot taken, or null before the first. */
  readonly current = signal<Snapshot | null>(null);
  /** True while one is being taken. */
  readonly taking = signal(false);
  private pending: Promise<Snapshot> | null = null;

  constructor(private readonly deps: SnapshotDeps) {}

  /** Takes a new snapshot; while one is on its way, that one is the answer. */
  take(): Promise<Snapshot> {
    if (!this.pending) {
      this.taking.value = true;
      this.pending = this.once().then((s) => {
        this.pending = null;
        this.current.value = s;
        this.taking.value = false;
        return s;
      });
    }
    return this.pending;
  }

  /** Takes one when there is none yet or the last is older than 60 seconds. */
  ensureFresh(): void {
    const s = this.current.peek();
    if (!s || isStale(s, this.deps.now())) void this.take();
  }

  private async once(): Promise<Snapshot> {
    // The moment asked for, not answered: an inventory never looks younger than it is.
    const at = this.deps.now();
    if (!this.deps.desktop) return { inventory: null, at, error: kInventoryWebMode };
    try {
      const inventory = readInventory(await this.deps.inventory());
      return inventory ? { inventory, at, error: "" } : { inventory: null, at, error: kInventoryFailed };
    } catch {
      return { inventory: null, at, error: kInventoryFailed };
    }
  }
}
