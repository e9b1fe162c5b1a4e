/*
 * Builds the deterministic model outputs: chat tokens, a PNG picture and a tone-based WAV, all
 * derived from the request text. Each generator seeds the xorshift Stream with an FNV-1a hash of
 * its inputs, so the same input always yields the same bytes. The order of draws from the Stream
 * is part of the output, so reordering or adding draws changes every result for every input. PNG
 * and WAV containers are written by hand: big-endian helpers for PNG chunks, little-endian ones
 * for the RIFF header.
 */
#include "media.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace norva::devcp {

namespace {

// Filler vocabulary. Entries are picked by `rng.next() % kWords.size()`, so changing the list or
// its order changes every generated answer.
constexpr std::array<std::string_view, 48> kWords = {
    "il",        "modello",    "risponde",  "in",         "modo",      "deterministico", "a",          "partire",
    "dal",       "testo",      "ricevuto",  "ogni",       "parola",    "arriva",         "come",       "token",
    "separato",  "per",        "mostrare",  "lo",         "streaming", "della",          "risposta",   "nel",
    "client",    "senza",      "pesi",      "né",         "GPU",       "noleggiate",     "questa",     "sessione",
    "è",         "simulata",   "dal",       "control",    "plane",     "di",             "sviluppo",   "e",
    "misura",    "velocità",   "latenza",   "e",          "consumo",   "dei",            "token",      "generati"};

// xorshift64 generator with shifts 13, 7 and 17. The whole state is the one 64-bit word.
class Stream {
 public:
  // OR-ing in 1 keeps the state nonzero. A zero state would make xorshift return zero forever, for
  // example when a hash happens to be 0.
  explicit Stream(uint64_t seed) : state_(seed | 1) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_;
};

// Splits on space, newline, tab and CR. Runs of whitespace yield no empty words. At most `limit`
// words are returned, and scanning stops as soon as the limit is reached.
std::vector<std::string> split_words(std::string_view text, size_t limit) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      if (out.size() >= limit) return out;
    } else {
      cur += c;
    }
  }
  // The last word is kept only if there is no trailing whitespace and room is left under the
  // limit.
  if (!cur.empty() && out.size() < limit) out.push_back(std::move(cur));
  return out;
}

// Words become tokens: every token but the first carries its leading space.
void push_words(std::vector<std::string>& tokens, const std::vector<std::string>& words) {
  for (const auto& w : words) tokens.push_back(tokens.empty() ? w : " " + w);
}

// Big-endian, as PNG lengths, dimensions and CRCs require.
void append_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// PNG chunk layout: length of the data only, then type and data, then a CRC-32 computed over type
// plus data, never over the length field.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  append_u32(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  append_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Little-endian helpers for the RIFF/WAV header and the 16-bit samples.
void le16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// 64-bit FNV-1a with its standard offset basis and prime. It is used both as a seed source and as
// a per-SKU phase in offers.cpp, so its output must stay stable.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Word count with no limit. "ciao  come stai" counts 3.
int count_tokens(std::string_view text) { return static_cast<int>(split_words(text, SIZE_MAX).size()); }

ChatPlan plan_chat(const ChatAsk& ask) {
  ChatPlan plan;
  // The seed mixes prompt and alias, so the same prompt sent to two differently named sessions
  // gets different filler.
  Stream rng(fnv1a(ask.prompt) ^ fnv1a(ask.alias));
  // At most 24 prompt words are quoted back. The same split also supplies the count written into
  // the reasoning preface.
  const auto quoted = split_words(ask.prompt, 24);

  // Reasoning draws from rng before the answer does. Turning reasoning on or off therefore also
  // changes the answer's filler words.
  if (ask.reasoning_tokens > 0) {
    std::vector<std::string> words = {"L'utente", "ha", "scritto", std::to_string(quoted.size()), "parole:", "preparo",
                                      "una", "risposta", "costruita", "dal", "prompt."};
    while (static_cast<int>(words.size()) < ask.reasoning_tokens) words.emplace_back(kWords[rng.next() % kWords.size()]);
    // Pads the fixed 11-word preface with random words, or truncates it. With reasoning_tokens 8,
    // only the first 8 preface words remain.
    words.resize(static_cast<size_t>(ask.reasoning_tokens));
    push_words(plan.reasoning, words);
  }

  // The alias gets a trailing period. An empty alias is replaced by a word without one.
  std::vector<std::string> words = {"Risposta", "simulata", "da", ask.alias.empty() ? "modello" : ask.alias + "."};
  if (!quoted.empty()) {
    words.emplace_back("Hai");
    words.emplace_back("scritto:");
    for (size_t i = 0; i < quoted.size(); ++i) {
      std::string w = quoted[i];
      // The guillemets attach to the first and last quoted words. A one-word prompt gets both on
      // the same word.
      if (i == 0) w = "«" + w;
      if (i + 1 == quoted.size()) w += "».";
      words.push_back(std::move(w));
    }
  }
  // Default length is the header plus quote plus 16 to 31 filler words.
  const size_t natural = words.size() + 16 + rng.next() % 16;
  const size_t wanted = ask.answer_tokens > 0 ? static_cast<size_t>(ask.answer_tokens) : natural;
  while (words.size() < wanted) {
    std::string w(kWords[rng.next() % kWords.size()]);
    // The final filler word always ends in a period. Any other word does so with probability 1/11.
    if (words.size() + 1 == wanted || rng.next() % 11 == 0) w += ".";
    words.push_back(std::move(w));
  }
  // Truncates when header and quote alone exceed `wanted`. answer_tokens 3 leaves just the first
  // three header words.
  words.resize(wanted);
  push_words(plan.content, words);

  // The budget covers reasoning and content together, and reasoning is kept first. Reasoning 16,
  // content 30, max 20 gives 16 reasoning plus 4 content tokens with "length". Max 10 gives 10
  // reasoning tokens and no content. A negative max counts as 0.
  if (ask.max_tokens) {
    const size_t budget = static_cast<size_t>(std::max(0, *ask.max_tokens));
    if (plan.reasoning.size() + plan.content.size() > budget) {
      plan.finish_reason = "length";
      if (plan.reasoning.size() >= budget) {
        plan.reasoning.resize(budget);
        plan.content.clear();
      } else {
        plan.content.resize(budget - plan.reasoning.size());
      }
    }
  }
  return plan;
}

std::string draw_png(std::string_view prompt, int width, int height) {
  // Every random value below comes from the prompt hash, so the draw order here fixes the picture.
  Stream rng(fnv1a(prompt));
  auto channel = [&] { return static_cast<int>(rng.next() % 256); };
  const int top[3] = {channel(), channel(), channel()};
  const int bottom[3] = {channel(), channel(), channel()};
  struct Disc {
    double x, y, r;
    int rgb[3];
  };
  // Three to six discs are drawn. Their centres fall anywhere in the image, and each radius is 8%
  // to 28% of the shorter side.
  std::vector<Disc> discs(3 + rng.next() % 4);
  for (auto& d : discs) {
    d.x = static_cast<double>(rng.next() % 1000) / 1000.0 * width;
    d.y = static_cast<double>(rng.next() % 1000) / 1000.0 * height;
    d.r = (0.08 + static_cast<double>(rng.next() % 200) / 1000.0) * std::min(width, height);
    for (int& c : d.rgb) c = channel();
  }
  // Stripe width is 8 to 31 pixels. Stripes run diagonally because they depend on x + y.
  const int stripe = 8 + static_cast<int>(rng.next() % 24);

  std::string raw;
  // Each row is one filter byte plus 3 bytes per pixel.
  raw.reserve(static_cast<size_t>(height) * (static_cast<size_t>(width) * 3 + 1));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    // Vertical gradient from top to bottom colour. A one-row image uses the top colour.
    const double t = height > 1 ? static_cast<double>(y) / (height - 1) : 0;
    for (int x = 0; x < width; ++x) {
      int rgb[3];
      for (int c = 0; c < 3; ++c) rgb[c] = static_cast<int>(top[c] * (1 - t) + bottom[c] * t);
      if (((x + y) / stripe) % 2 == 0) {
        // Alternate stripe bands are darkened to 90%.
        for (int& c : rgb) c = c * 9 / 10;
      }
      for (const auto& d : discs) {
        const double dx = x - d.x, dy = y - d.y;
        if (dx * dx + dy * dy <= d.r * d.r) {
          // Each covering disc pulls the pixel three quarters of the way to its colour.
          // Overlapping discs blend in list order.
          for (int c = 0; c < 3; ++c) rgb[c] = (rgb[c] + 3 * d.rgb[c]) / 4;
        }
      }
      for (int c : rgb) raw += static_cast<char>(c);
    }
  }

  // compressBound gives an upper bound. compress2 writes the real size back into packed_size,
  // which trims the buffer. The zlib stream it produces is what IDAT expects.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  packed.resize(packed_size);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  append_u32(ihdr, static_cast<uint32_t>(width));
  append_u32(ihdr, static_cast<uint32_t>(height));
  ihdr += '\x08';  // bit depth
  ihdr += '\x02';  // colour type: RGB
  // Compression method, filter method and interlace are all zero: deflate, adaptive filtering with
  // per-row type, no interlace.
  ihdr += std::string(3, '\0');
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", packed);
  png_chunk(png, "IEND", "");
  return png;
}

std::string speak_wav(std::string_view text, double speed, bool wav_header) {
  constexpr int kRate = 16000;
  // Speed is clamped to 0.25 through 4. At speed 1, one unit is 50 ms, or 800 samples at 16 kHz.
  const double unit = 0.05 / std::clamp(speed, 0.25, 4.0);
  std::string samples;
  auto emit = [&](double freq, double seconds) {
    const int n = static_cast<int>(seconds * kRate);
    for (int i = 0; i < n; ++i) {
      double v = 0;
      if (freq > 0) {
        // 80-sample (5 ms) linear fade in and out. It keeps each tone from starting or stopping
        // with a click.
        const double fade = std::min({1.0, i / 80.0, (n - i) / 80.0});
        v = 0.3 * fade * std::sin(2 * M_PI * freq * i / kRate);
      }
      // Negative values survive the int16 to uint16 cast as two's complement bit patterns.
      le16(samples, static_cast<uint16_t>(static_cast<int16_t>(v * 32767)));
    }
  };
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      // Pitch comes from the byte value modulo 32 in 20 Hz steps. 'a' (97 % 32 = 1) gives 240 Hz,
      // and the range is 220 to 840 Hz.
      emit(220.0 + (c % 32) * 20.0, unit);
    } else if (c == ' ' || c == '\n') {
      emit(0, unit);
    } else if (c < 0x80) {
      emit(0, unit / 2);
    }
  }
  if (!wav_header) return samples;
  std::string out = "RIFF";
  // The RIFF size counts everything after its own field: 36 header bytes plus the data.
  le32(out, static_cast<uint32_t>(36 + samples.size()));
  out += "WAVEfmt ";
  le32(out, 16);
  le16(out, 1);  // PCM
  le16(out, 1);  // mono
  le32(out, kRate);
  // Byte rate is rate times 2 bytes per mono 16-bit sample. The next two fields are block align 2
  // and 16 bits per sample.
  le32(out, kRate * 2);
  le16(out, 2);
  le16(out, 16);
  out += "data";
  le32(out, static_cast<uint32_t>(samples.size()));
  out += samples;
  return out;
}

}  // namespace norva::devcp
