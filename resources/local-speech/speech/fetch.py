"""Bounded HTTPS downloads for install runs (the only runs with a network)."""
import os
import tempfile
import urllib.error
import urllib.request

CHUNK = 1024 * 1024
TIMEOUT = 60


class HttpsOnlyRedirects(urllib.request.HTTPRedirectHandler):
    """Follows redirects (the collection answers with its file store) but never off HTTPS."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if not newurl.lower().startswith("https://"):
            raise urllib.error.HTTPError(newurl, code, "redirect off https refused", headers, fp)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def _opener():
    # Proxies come from the environment of the install run, as any download would.
    return urllib.request.build_opener(HttpsOnlyRedirects())


def fetch(url, limit):
    """The body of `url`, refusing anything but HTTPS and more than `limit` bytes."""
    if not url.startswith("https://"):
        raise ValueError("only https downloads")
    with _opener().open(url, timeout=TIMEOUT) as response:
        length = response.headers.get("Content-Length")
        if length is not None and int(length) > limit:
            raise ValueError("download larger than allowed")
        parts, size = [], 0
        while True:
            chunk = response.read(CHUNK)
            if not chunk:
                break
            size += len(chunk)
            if size > limit:
                raise ValueError("download larger than allowed")
            parts.append(chunk)
        return b"".join(parts)


def write_atomically(path, data):
    """Writes beside the target and renames, so readers see all or nothing."""
    directory = os.path.dirname(path)
    os.makedirs(directory, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".part-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
