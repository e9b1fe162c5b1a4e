// A streamed answer is shown as Markdown block by block: a block ends at a
// blank line outside a code fence, or at the fence that closes a code block;
// from then on its rendering no longer changes, so it is turned into HTML
// once. The block still growing is shown as plain text. Pieces are examined
// once each and the text is never searched from its start again, so each
// token costs the same however long the answer grows.

const kFence = /^ {0,3}(`{3,}|~{3,})/;

export class MarkdownBlocks {
  /** The current line, not yet ended by a newline. */
  private line = "";
  /** Complete lines of the block still open. */
  private block = "";
  /** The open fence ("```", "~~~~", ...), or null outside code. */
  private fence: string | null = null;

  /** Adds a piece of the answer; returns the Markdown source of each block it completes. */
  push(piece: string): string[] {
    const done: string[] = [];
    let start = 0;
    for (;;) {
      const nl = piece.indexOf("\n", start);
      if (nl < 0) {
        if (start < piece.length) this.line += piece.slice(start);
        break;
      }
      const line = this.line + piece.slice(start, nl);
      this.line = "";
      start = nl + 1;
      this.block += `${line}\n`;
      if (this.endsBlock(line)) {
        done.push(this.block);
        this.block = "";
      }
    }
    return done;
  }

  /** The text after the last complete block (small right after a block ends). */
  get pending(): string {
    return this.block + this.line;
  }

  /** The answer ended: whatever is left, as the last block. */
  flush(): string {
    const rest = this.pending;
    this.block = "";
    this.line = "";
    this.fence = null;
    return rest;
  }

  private endsBlock(line: string): boolean {
    if (this.fence !== null) {
      const m = kFence.exec(line);
      if (m && m[1]![0] === this.fence[0] && m[1]!.length >= this.fence.length && line.trim() === m[1]) {
        this.fence = null;
        return true;
      }
      return false;
    }
    const open = kFence.exec(line);
    if (open) {
      this.fence = open[1]!;
      return false;
    }
    return line.trim() === "" && this.block.trim() !== "";
  }
}
