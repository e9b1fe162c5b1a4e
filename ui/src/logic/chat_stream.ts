// Reader of a streamed chat answer (OpenAI server-sent events). Fed with the
// bytes as they arrive, split anywhere — inside a line, inside a UTF-8
// sequence — it hands back the reasoning and answer text each event adds.
// Empty data lines and "[DONE]" are skipped; an event carrying `error` fails
// the answer; `usage` and `timings` are kept for the speed report. A server
// that ignores `stream` and answers one JSON document is read at the end.

import { num, str as text } from "./read";

export interface ChatUsage {
  prompt_tokens: number | null;
  completion_tokens: number | null;
}

export interface ChatTimings {
  prompt_n: number | null;
  prompt_ms: number | null;
  prompt_per_second: number | null;
  predicted_n: number | null;
  predicted_ms: number | null;
  predicted_per_second: number | null;
}

/** What one event adds to the shown answer. */
export interface ChatPiece {
  reasoning: string;
  content: string;
}

/** The server reported a failure inside the stream. */
export class ChatStreamError extends Error {}

export function kServerError(message: string): string {
  return `Errore dal server del modello: ${message}`;
}

const kUnnamedServerError = "Errore dal server del modello.";
// A server that answers one document instead of a stream: kept up to this size.
const kMaxDocumentChars = 8 * 1024 * 1024;
const kMaxErrorChars = 500;

function record(v: unknown): Record<string, unknown> | null {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function readUsage(v: unknown): ChatUsage | null {
  const r = record(v);
  if (!r) return null;
  return { prompt_tokens: num(r.prompt_tokens), completion_tokens: num(r.completion_tokens) };
}

function readTimings(v: unknown): ChatTimings | null {
  const r = record(v);
  if (!r) return null;
  return {
    prompt_n: num(r.prompt_n),
    prompt_ms: num(r.prompt_ms),
    prompt_per_second: num(r.prompt_per_second),
    predicted_n: num(r.predicted_n),
    predicted_ms: num(r.predicted_ms),
    predicted_per_second: num(r.predicted_per_second),
  };
}

/** The message of an `error` member, whatever its shape (`{message}`, a text, anything else). */
function errorText(e: unknown): string {
  const r = record(e);
  const m = typeof e === "string" ? e.trim() : r && typeof r.message === "string" ? r.message.trim() : "";
  return m === "" ? kUnnamedServerError : kServerError(m.length > kMaxErrorChars ? `${m.slice(0, kMaxErrorChars)}…` : m);
}

function hasError(o: Record<string, unknown>): boolean {
  return o.error !== undefined && o.error !== null && o.error !== false;
}

/** The data of an `event: error`: JSON with `error` or `message`, or plain text. */
function namedErrorBody(payload: string): unknown {
  try {
    const o = record(JSON.parse(payload));
    if (o) return hasError(o) ? o.error : o;
  } catch {
    // plain text
  }
  return payload;
}

export class ChatStreamReader {
  private readonly decoder = new TextDecoder("utf-8");
  private buffer = "";
  /** The whole answer while no data line has been seen (a server that does not stream). */
  private document = "";
  private sawData = false;
  /** The `event:` name of the event being read ("error" fails it). */
  private eventName = "";
  usage: ChatUsage | null = null;
  timings: ChatTimings | null = null;
  /** "[DONE]" arrived. */
  done = false;

  /** Bytes as they came; returns what the complete lines among them add. Throws ChatStreamError on an error event. */
  push(bytes: Uint8Array): ChatPiece[] {
    return this.feed(this.decoder.decode(bytes, { stream: true }));
  }

  /** The stream ended: the last line (without a newline) and, for a server that did not stream, the whole document. */
  end(): ChatPiece[] {
    const out = this.feed(this.decoder.decode());
    const rest = this.buffer;
    this.buffer = "";
    if (rest !== "") out.push(...this.line(rest));
    if (!this.sawData && this.document.trim() !== "") out.push(...this.wholeDocument(this.document));
    this.document = "";
    return out;
  }

  private feed(chunk: string): ChatPiece[] {
    if (chunk === "") return [];
    if (!this.sawData && this.document.length < kMaxDocumentChars) this.document += chunk;
    this.buffer += chunk;
    const out: ChatPiece[] = [];
    let start = 0;
    for (;;) {
      const nl = this.buffer.indexOf("\n", start);
      if (nl < 0) break;
      out.push(...this.line(this.buffer.slice(start, nl)));
      start = nl + 1;
    }
    this.buffer = this.buffer.slice(start);
    return out;
  }

  private line(raw: string): ChatPiece[] {
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    if (line === "") {
      this.eventName = "";
      return [];
    }
    if (line.startsWith("event:")) {
      this.eventName = line.slice(6).trim();
      return [];
    }
    if (!line.startsWith("data:")) return [];
    this.sawData = true;
    this.document = "";
    const payload = line.slice(5).trim();
    if (payload === "") return [];
    if (this.eventName === "error") throw new ChatStreamError(errorText(namedErrorBody(payload)));
    if (payload === "[DONE]") {
      this.done = true;
      return [];
    }
    let event: unknown;
    try {
      event = JSON.parse(payload);
    } catch {
      // Not JSON (a keep-alive or a server's note): nothing to show.
      return [];
    }
    const o = record(event);
    if (!o) return [];
    if (hasError(o)) throw new ChatStreamError(errorText(o.error));
    this.keepFigures(o);
    const choices = Array.isArray(o.choices) ? o.choices : [];
    const delta = record(record(choices[0])?.delta);
    if (!delta) return [];
    const piece = { reasoning: text(delta.reasoning_content), content: text(delta.content) };
    return piece.reasoning === "" && piece.content === "" ? [] : [piece];
  }

  private keepFigures(o: Record<string, unknown>): void {
    const usage = readUsage(o.usage);
    if (usage) this.usage = usage;
    const timings = readTimings(o.timings);
    if (timings) this.timings = timings;
  }

  private wholeDocument(doc: string): ChatPiece[] {
    let parsed: unknown;
    try {
      parsed = JSON.parse(doc);
    } catch {
      return [];
    }
    const o = record(parsed);
    if (!o) return [];
    if (hasError(o)) throw new ChatStreamError(errorText(o.error));
    this.keepFigures(o);
    const choices = Array.isArray(o.choices) ? o.choices : [];
    const message = record(record(choices[0])?.message);
    if (!message) return [];
    const piece = { reasoning: text(message.reasoning_content), content: text(message.content) };
    return piece.reasoning === "" && piece.content === "" ? [] : [piece];
  }
}
