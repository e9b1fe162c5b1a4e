// A streamed answer is shown as Markdown block by block: the text up to the
// last blank line outside a code fence (or up to a closed fence) no longer
// changes its rendering and is turned into HTML once; the growing rest is
// shown as plain text until its block is complete. Only lines added since
// the last call are examined, so each token costs the same however long the
// answer is.

const kFence = /^ {0,3}(`{3,}|~{3,})/;

export class MarkdownBlocks {
  /** Index after the last complete line examined. */
  private scanned = 0;
  /** The open fence ("```", "~~~~", ...), or null outside code. */
  private fence: string | null = null;
  /** End of the text whose blocks are complete. */
  private stable = 0;

  get stableEnd(): number {
    return this.stable;
  }

  /** The whole text so far (it only ever grows); returns the new end of the complete blocks. */
  advance(text: string): number {
    for (;;) {
      const nl = text.indexOf("\n", this.scanned);
      if (nl < 0) break;
      const line = text.slice(this.scanned, nl);
      this.scanned = nl + 1;
      if (this.fence !== null) {
        const m = kFence.exec(line);
        if (m && m[1]![0] === this.fence[0] && m[1]!.length >= this.fence.length && line.trim() === m[1]) {
          this.fence = null;
          this.stable = this.scanned;
        }
        continue;
      }
      const open = kFence.exec(line);
      if (open) {
        this.fence = open[1]!;
        continue;
      }
      if (line.trim() === "") this.stable = this.scanned;
    }
    return this.stable;
  }
}
