import type { ComponentChildren } from "preact";

/** Text that comes from outside (names, addresses, server messages): shown as it is, never translated. */
export function Data({ children, as = "span", class: cls }: { children: ComponentChildren; as?: "span" | "code" | "strong"; class?: string }) {
  const Tag = as;
  return (
    <Tag translate={false} class={cls}>
      {children}
    </Tag>
  );
}

export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : String(e);
}
