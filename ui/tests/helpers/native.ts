import { vi } from "vitest";
import { Native } from "../../src/native";

/** What a backend command answers; a thrown error becomes the bridge's `{ ok: false }` reply. */
export type Answer = (args: Record<string, unknown>) => unknown;

export interface BridgeCall {
  cmd: string;
  args: Record<string, unknown>;
}

/**
 * The desktop window's bridge: the credential store kept in memory (seeded
 * with `secrets`), every other command answered from `answers`, and a command
 * without an answer refused the way the dispatcher refuses it. `calls` lists
 * the commands other than the credential store's, in order.
 */
export function windowNative(answers: Record<string, Answer> = {}, secrets: Record<string, string> = {}) {
  const vault = new Map<string, string>(Object.entries(secrets));
  const calls: BridgeCall[] = [];
  const handler = {
    postMessage: vi.fn(async ({ cmd, args }: BridgeCall) => {
      if (cmd === "credential_get") return { ok: true, result: vault.get(String(args.key)) ?? null };
      if (cmd === "credential_set") return vault.set(String(args.key), String(args.value)), { ok: true, result: null };
      if (cmd === "credential_delete") return vault.delete(String(args.key)), { ok: true, result: null };
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (!a) return { ok: false, error: `Command ${cmd} not found` };
      try {
        return { ok: true, result: await a(args) };
      } catch (e) {
        return { ok: false, error: (e as Error).message };
      }
    }),
  };
  return {
    native: new Native({ mode: "window", token: null, handler }),
    handler,
    vault,
    calls,
    commands: () => calls.map((c) => c.cmd),
    count: (cmd: string) => calls.filter((c) => c.cmd === cmd).length,
  };
}
