// Writes a synthetic bundle: vite-node bench/write_synthetic_catalog.ts [count] [file]
import { writeFileSync } from "node:fs";
import { syntheticBundle } from "./synthetic_catalog";

const count = Number(process.argv[2] ?? 5000);
const file = process.argv[3] ?? "synthetic-bundle.json";
writeFileSync(file, syntheticBundle(count));
console.log(`${count} recipes -> ${file}`);
