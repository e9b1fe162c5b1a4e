import { describe, expect, it } from "vitest";
import { ChatStreamError, ChatStreamReader, type ChatPiece } from "../src/logic/chat_stream";

const enc = new TextEncoder();

function chunk(delta: Record<string, unknown>): string {
  return `data: ${JSON.stringify({ object: "chat.completion.chunk", choices: [{ index: 0, delta, finish_reason: null }] })}\n\n`;
}

/** Reads `bytes` cut at the given offsets; returns the joined texts and the reader. */
function read(bytes: Uint8Array, cuts: number[]): { reasoning: string; content: string; pieces: ChatPiece[]; reader: ChatStreamReader } {
  const reader = new ChatStreamReader();
  const pieces: ChatPiece[] = [];
  let at = 0;
  for (const c of [...cuts, bytes.length]) {
    pieces.push(...reader.push(bytes.slice(at, c)));
    at = c;
  }
  pieces.push(...reader.end());
  return { reasoning: pieces.map((p) => p.reasoning).join(""), content: pieces.map((p) => p.content).join(""), pieces, reader };
}

// The shape of a real streamed answer: role chunk, reasoning, content with
// multi-byte characters, finish chunk, usage and timings, [DONE].
const stream =
  chunk({ role: "assistant", content: "" }) +
  chunk({ reasoning_content: "Penso… " }) +
  chunk({ reasoning_content: "perché" }) +
  "\n" +
  chunk({ content: "Città " }) +
  chunk({ content: "😀 ok" }) +
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\n` +
  `data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 12, completion_tokens: 4, total_tokens: 16 }, timings: { prompt_n: 12, prompt_ms: 30, prompt_per_second: 400, predicted_n: 4, predicted_ms: 20, predicted_per_second: 200 } })}\n\n` +
  "data: [DONE]\n\n";

describe("chat stream reader", () => {
  const bytes = enc.encode(stream);

  it("reads the same answer wherever the bytes are cut, inside UTF-8 sequences too", () => {
    for (let cut = 0; cut <= bytes.length; cut++) {
      const r = read(bytes, [cut]);
      expect(r.reasoning, `cut at ${cut}`).toBe("Penso… perché");
      expect(r.content, `cut at ${cut}`).toBe("Città 😀 ok");
    }
    // one byte at a time
    const single = read(bytes, Array.from({ length: bytes.length }, (_, i) => i));
    expect(single.content).toBe("Città 😀 ok");
    expect(single.pieces).toHaveLength(4);
  });

  it("keeps usage and timings and notes [DONE]", () => {
    const { reader } = read(bytes, [17, 400]);
    expect(reader.usage).toEqual({ prompt_tokens: 12, completion_tokens: 4 });
    expect(reader.timings).toMatchObject({ prompt_n: 12, prompt_per_second: 400, predicted_n: 4, predicted_per_second: 200 });
    expect(reader.done).toBe(true);
  });

  it("skips empty data lines, comments, other fields and CRLF line ends", () => {
    const text = ": keep-alive\r\nid: 1\r\ndata:\r\ndata:   \r\n" + chunk({ content: "a" }).replace(/\n/g, "\r\n") + "data: not json\n" + "data: [DONE]\n";
    expect(read(enc.encode(text), [3, 9]).content).toBe("a");
  });

  it("reads a last line without a newline", () => {
    expect(read(enc.encode(chunk({ content: "x" }).trimEnd()), []).content).toBe("x");
  });

  it("a reasoning-only answer is not empty", () => {
    const r = read(enc.encode(chunk({ reasoning_content: "solo pensiero" }) + "data: [DONE]\n\n"), []);
    expect(r.reasoning).toBe("solo pensiero");
    expect(r.content).toBe("");
    expect(r.pieces).toHaveLength(1);
  });

  it.each([
    ['data: {"error":{"message":"model overloaded","type":"server_error"}}\n\n', "Errore dal server del modello: model overloaded"],
    ['data: {"error":"quota"}\n\n', "Errore dal server del modello: quota"],
    ['data: {"error":{"code":500}}\n\n', "Errore dal server del modello."],
    ['event: error\ndata: {"message":"boom"}\n\n', "Errore dal server del modello: boom"],
    ["event: error\ndata: plain words\n\n", "Errore dal server del modello: plain words"],
  ])("an error event fails the answer: %j", (text, message) => {
    const reader = new ChatStreamReader();
    expect(reader.push(enc.encode(chunk({ content: "prima " })))).toHaveLength(1);
    expect(() => reader.push(enc.encode(text))).toThrow(new ChatStreamError(message));
  });

  it("an event named otherwise is read as usual once a blank line ends the error's", () => {
    const text = "event: error\n\n" + chunk({ content: "ok" });
    expect(read(enc.encode(text), []).content).toBe("ok");
  });

  it("reads a server that answers one JSON document instead of streaming", () => {
    const doc = JSON.stringify({
      choices: [{ message: { role: "assistant", content: "tutto insieme", reasoning_content: "breve" } }],
      usage: { prompt_tokens: 3, completion_tokens: 2 },
    });
    const r = read(enc.encode(doc), [5, 30]);
    expect(r.content).toBe("tutto insieme");
    expect(r.reasoning).toBe("breve");
    expect(r.reader.usage).toEqual({ prompt_tokens: 3, completion_tokens: 2 });
    expect(() => read(enc.encode('{"error":{"message":"no"}}'), [])).toThrow("Errore dal server del modello: no");
  });

  it("cuts a long error message", () => {
    const reader = new ChatStreamReader();
    let message = "";
    try {
      reader.push(enc.encode(`data: ${JSON.stringify({ error: { message: "x".repeat(5000) } })}\n`));
    } catch (e) {
      message = (e as Error).message;
    }
    expect(message.length).toBeLessThan(600);
    expect(message.endsWith("…")).toBe(true);
  });
});
