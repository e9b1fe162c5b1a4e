import { describe, expect, it } from "vitest";
import { announcedServers, kPlainHttpRefused, signInRefusal } from "../src/logic/servers";

describe("sign-in address rule", () => {
  it.each([
    ["https://cp.example.org", null],
    ["https://203.0.113.9:8443/", null],
    ["http://localhost:8787/", null],
    ["http://127.0.0.1:8787", null],
    ["http://127.9.8.7", null],
    ["http://0x7f.1:8787", null],
    ["http://10.1.2.3", null],
    ["http://172.16.0.1", null],
    ["http://172.31.255.1", null],
    ["http://192.168.1.10:8787", null],
    ["http://[::1]:8787", null],
    ["http://cp.example.org", kPlainHttpRefused],
    ["http://172.32.0.1", kPlainHttpRefused],
    ["http://172.15.255.255", kPlainHttpRefused],
    ["http://192.169.0.1", kPlainHttpRefused],
    ["http://11.0.0.1", kPlainHttpRefused],
    ["http://localhost.example.org", kPlainHttpRefused],
    ["http://localhost.", kPlainHttpRefused],
    ["http://[::ffff:127.0.0.1]", kPlainHttpRefused],
    ["http://[fe80::1]", kPlainHttpRefused],
    ["ftp://127.0.0.1", kPlainHttpRefused],
  ])("%s → %s", (url, want) => expect(signInRefusal(url)).toBe(want));

  it("announced servers on plain http outside this computer and private networks are left out", () => {
    const list = announcedServers({
      servers: [
        { label: "Centrale", url: "https://cp.example.org/" },
        { label: "In chiaro", url: "http://cp.example.org" },
        { label: "Ufficio", url: "http://192.168.1.5:8787" },
      ],
    });
    expect(list).toEqual([
      { label: "Centrale", url: "https://cp.example.org" },
      { label: "Ufficio", url: "http://192.168.1.5:8787" },
    ]);
    expect(announcedServers({ servers: ["http://203.0.113.1"] })).toBeNull();
  });
});
