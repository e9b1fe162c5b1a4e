// How often the local runtime views read their status. Every view reads one
// call at a time, the next one this long after the previous answer (the
// shared poller). The inventory holds its reads while an operation of its
// own runs; the configurator, the speech view and the coding tools keep
// reading then, because the status they read is how an operation shows its
// phase.

/** `local_inventory`. */
export const kInventoryEveryMs = 10_000;
/** `local_application_status`: 4 s after each status call finishes. */
export const kAppStatusEveryMs = 4_000;
/** `speech_status`. */
export const kSpeechEveryMs = 4_000;
/** `coding_apps_status`, only while an installation runs or a tool reports busy. */
export const kCodingEveryMs = 2_500;
