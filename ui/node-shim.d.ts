// The few Node facilities that tests and benchmarks use to read and write
// files; the page itself never runs under Node, so the project carries no
// Node type package.
declare module "node:fs" {
  export function readFileSync(path: string, encoding: "utf8"): string;
  export function readdirSync(path: string): string[];
  export function writeFileSync(path: string, data: string): void;
}
declare module "node:path" {
  export function resolve(...segments: string[]): string;
}
declare const __dirname: string;
declare const process: { argv: string[] };
