// Text that grows while a model streams it, held so that the browser's work
// per token stays small however long it gets:
//  - a token changes only the last short segment (one text node);
//  - finished segments (cut at a space) are text nodes that never change;
//  - every couple of thousand characters, at the end of a sentence, the run
//    of segments is closed into its own block, so the browser never lays out
//    again more than the last run. A very long paragraph therefore shows a
//    line break at a sentence end every ~2,000 characters while it streams;
//    the finished answer is rendered as Markdown without them.

import { batch, computed, signal } from "@preact/signals";

export const kSegmentChars = 256;
export const kRunChars = 2048;
export const kMaxRunChars = 4096;

function isSpace(c: number): boolean {
  return c === 32 || c === 10 || c === 9;
}

/** Where to cut a grown segment: after its last white space, else all of it. */
function cutAt(text: string): number {
  for (let i = text.length - 1; i > 0; i--) if (isSpace(text.charCodeAt(i))) return i + 1;
  return text.length;
}

/** After the last sentence end (".", "!", "?", ":" or ";" followed by white space), or -1. */
function sentenceEnd(text: string): number {
  for (let i = text.length - 1; i > 0; i--) {
    if (isSpace(text.charCodeAt(i)) && ".!?:;".includes(text[i - 1]!)) return i + 1;
  }
  return -1;
}

export class GrowingText {
  /** Closed runs, one block each. */
  readonly runs = signal<readonly string[]>([]);
  /** Finished segments of the open run. */
  readonly segments = signal<readonly string[]>([]);
  /** The segment still growing. */
  readonly last = signal("");
  readonly empty = computed(() => this.last.value === "" && this.segments.value.length === 0 && this.runs.value.length === 0);
  private runLength = 0;

  append(piece: string): void {
    const grown = this.last.peek() + piece;
    if (grown.length < kSegmentChars) {
      this.last.value = grown;
      return;
    }
    // Past the run's length, the run closes at a sentence end of this segment, if it has one.
    const sentence = this.runLength + grown.length >= kRunChars ? sentenceEnd(grown) : -1;
    const at = sentence > 0 ? sentence : cutAt(grown);
    const segment = grown.slice(0, at);
    const rest = grown.slice(at);
    batch(() => {
      this.runLength += segment.length;
      if (sentence > 0 || this.runLength >= kMaxRunChars) {
        this.runs.value = [...this.runs.peek(), this.segments.peek().join("") + segment];
        this.segments.value = [];
        this.runLength = 0;
      } else {
        this.segments.value = [...this.segments.peek(), segment];
      }
      this.last.value = rest;
    });
  }

  /** Starts again from `text` (the growing Markdown block after a block ended). */
  reset(text: string): void {
    batch(() => {
      this.runs.value = [];
      this.segments.value = [];
      this.last.value = "";
      this.runLength = 0;
    });
    if (text) this.append(text);
  }

  text(): string {
    return this.runs.peek().join("") + this.segments.peek().join("") + this.last.peek();
  }
}
