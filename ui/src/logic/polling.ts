// When the local runtime views read their status again. One read at a time,
// always; some views also hold their reads while an operation of theirs
// runs (the inventory), others keep reading to show the operation's phase.

export interface PollRule {
  everyMs: number;
  /** "start": every period, counted from the previous read's start; "end": this long after it finished. */
  from: "start" | "end";
  /** No read while an operation of the view runs. */
  holdDuringOperation: boolean;
}

/** `local_inventory`: every 10 s, not while another read or an operation runs. */
export const kInventoryPoll: PollRule = { everyMs: 10_000, from: "start", holdDuringOperation: true };
/** `local_application_status`: 4 s after each status call finishes. */
export const kAppStatusPoll: PollRule = { everyMs: 4_000, from: "end", holdDuringOperation: false };
/** `speech_status`: every 4 s, never two at once. */
export const kSpeechPoll: PollRule = { everyMs: 4_000, from: "start", holdDuringOperation: false };
/** `coding_apps_status` while an installation runs or a tool is busy: every 2.5 s. */
export const kCodingPoll: PollRule = { everyMs: 2_500, from: "start", holdDuringOperation: false };

export interface PollState {
  /** When the previous read started and finished (ms); null before the first. */
  lastStart: number | null;
  lastEnd: number | null;
  reading: boolean;
  operating: boolean;
}

/**
 * When the next read is due, or null while none may start. A read that
 * overran its period is followed a whole period after it ended, so a slow
 * backend is never read back to back.
 */
export function nextReadAt(rule: PollRule, s: PollState, now: number): number | null {
  if (s.reading || (rule.holdDuringOperation && s.operating)) return null;
  if (s.lastStart === null) return now;
  const end = s.lastEnd ?? s.lastStart;
  if (rule.from === "end") return end + rule.everyMs;
  const onTime = s.lastStart + rule.everyMs;
  return end <= onTime ? onTime : end + rule.everyMs;
}

export function readDue(rule: PollRule, s: PollState, now: number): boolean {
  const at = nextReadAt(rule, s, now);
  return at !== null && at <= now;
}
