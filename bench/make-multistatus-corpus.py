#!/usr/bin/env python3
"""Writes PROPFIND answers that stress the multistatus reader into a folder, for comparing
two builds of it: `webdav-bench dump` over the folder with each build, then diff.

    make-multistatus-corpus.py OUT [COUNT]

COUNT (3000) generated answers: odd hrefs, escapes, white space, dates and numbers at the
edges, status lines, nesting, foreign namespaces, text split by comments, CDATA and
entities; then every truncation of a few answers and some malformed ones.
"""

import os
import random
import sys

HREFS = [
    "/remote.php/dav/files/alice/Vaults/", "/remote.php/dav/files/alice/Vaults", "/remote.php/dav/files/alice/Vaults//",
    "/remote.php/dav/files/alice/Vaults/db.kdbx", "/remote.php/dav/files/alice/Vaults/db.kdbx/",
    "/remote.php/dav/files/alice/Vaults/Team%20Vault.kdbx", "/remote.php/dav/files/alice/Vaults/Sub/",
    "/remote.php/dav/files/alice/Vaults/Sub/inner.kdbx", "/remote.php/dav/files/alice/Vaults/%2Fslash",
    "/remote.php/dav/files/alice/Vaults//double", "/remote.php/dav/files/alice/VaultsX/y.kdbx",
    "https://cloud.example/remote.php/dav/files/alice/Vaults/abs%20url.kdbx", "http://other.example/x/y.kdbx",
    "https://cloud.example", "https://cloud.example/", "mailto:a@b", "urn:x:y", "relative/path.kdbx", "relative",
    "/a%20b/", "/a%20b", "/a b/c.kdbx", "/a%20b/c%2", "/a%20b/c%zz", "/a%20b/c%", "/a%20b/%ff%fe", "/a%20b/%c3%a9t%c3%a9",
    "/a%20b/%C3", "/a%20b/%e2%80%8b", "/a%20b/%00nul", "/%ed%a0%80", "/%f4%90%80%80", "/%c0%af",
    "/", "//", "///", "", " ", "?", "??", "?x", "/a?b", "/a%20b/x?y=z", "?/a%20b/q", "/a%20b/x#frag",
    "/caf\u00e9/\u6587\u4ef6.kdbx", "/a%20b/\U0001F511.kdbx", "/a%20b/x&amp;y", "/a%20b/&#x41;&#66;", "/a%20b/&lt;&gt;",
    "/a%20b/%25", "/a%20b/%2525", "/a%20b/%41%42", "/remote.php/dav/files/alice/Vaults/..", "/remote.php/dav/files/alice/Vaults/.",
    "/remote.php/dav/files/alice/Vaults/a/b/c/", "https://cloud.example/a%20b/db.kdbx?x=1", "https:/nohost/x", "https://[::1]:8/x",
    "https://user:pw@cloud.example/a%20b/p.kdbx", "HTTPS://CLOUD.EXAMPLE/A", "ftp://cloud.example/a%20b/f",
]

SPACES = ["", " ", "  ", "\n", "\t", "\r\n", "&#13;", "&#160;", "\u00a0", "\u2003", "\u3000", "\u0085", "\u200b",
          "\u2028", " \n\t ", "&#x20;", "\ufeff"]

DATES = [
    "Sun, 06 Nov 1994 08:49:37 GMT", "Wed, 16 Dec 2026 10:00:00 GMT", "Thu, 01 Jan 1970 00:00:00 GMT",
    "Wed, 31 Dec 1969 23:59:59 GMT", "Sat, 01 Jan 0000 00:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT",
    "Tue, 29 Feb 2000 12:00:00 GMT", "Thu, 29 Feb 1900 12:00:00 GMT", "Mon, 29 Feb 2021 12:00:00 GMT",
    "Sat, 29 Feb 2020 12:00:00 GMT", "Tue, 30 Feb 2024 12:00:00 GMT", "Mon, 31 Apr 2024 12:00:00 GMT",
    "Tue, 30 Apr 2024 12:00:00 GMT", "Sun, 00 Jan 2023 00:00:00 GMT", "Sun, 32 Jan 2023 00:00:00 GMT",
    "Sun, 01 Jan 2023 24:00:00 GMT", "Sun, 01 Jan 2023 23:60:00 GMT", "Sat, 31 Dec 2016 23:59:60 GMT",
    "Sat, 31 Dec 2016 23:59:61 GMT", "sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 nov 1994 08:49:37 GMT",
    "Xyz, 06 Nov 1994 08:49:37 GMT", "Mon, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
    "Sun, 06 Nov 1994 08:49:37 gmt", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 94 08:49:37 GMT",
    "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "1994-11-06T08:49:37Z", "",
    "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun,  06 Nov 1994 08:49:37 GMT", "Sun, 0x Nov 1994 08:49:37 GMT",
    "Sun, 06 Nov 1994 08:49:3a GMT", "Sun, 06 Nov 1994 08-49-37 GMT", "Sun, 06 Nov -994 08:49:37 GMT",
    "Sun, 06 Nov 1994 8:49:37  GMT", "Sun; 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT\u00a0",
    "Sun, 06 Dec 1994 08:49:37 GMT", "Sun, 06 Sep 1994 08:49:37 GMT", "Sun, 06 Jun 1994 08:49:37 GMT",
    "Sun, 06 Jul 1994 08:49:37 GMT", "Sun, 06 Aug 1994 08:49:37 GMT", "Sun, 06 Oct 1994 08:49:37 GMT",
    "Sun, 06 Mar 1994 08:49:37 GMT", "Sun, 06 May 1994 08:49:37 GMT", "Sun, 06 Apr 1994 08:49:37 GMT",
    "Sun, 06 Feb 1994 08:49:37 GMT", "Sun, 06 Jan 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 G&#77;T",
]

NUMBERS = [
    "0", "1", "-0", "+0", "+5", "-5", "1234", "007", "9223372036854775807", "9223372036854775808",
    "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
    "000000000000000000000000000042", "99999999999999999999999", "", "-", "+", "+-1", "1e3", "0x10", "12a",
    "1 2", "1,000", "1.5", "\u0661\u0662", "&#x31;&#50;", "١", "--1", " 12 ",
]

STATUSES = [
    "HTTP/1.1 200 OK", "HTTP/1.1 201 Created", "HTTP/1.1 299 Whatever", "HTTP/1.1 300 Multiple", "HTTP/1.1 199 x",
    "HTTP/1.1 404 Not Found", "HTTP/1.1 403 Forbidden", "HTTP/1.1 500", "HTTP/1.1 200", "HTTP/1.1  200  OK",
    "  HTTP/1.1 200 OK  ", "200 OK", "200", "HTTP/1.1", "", "HTTP/1.1 +200 OK", "HTTP/1.1 -200 OK",
    "HTTP/1.1 0200 OK", "HTTP/1.1 00000000000000000000200 OK", "HTTP/1.1\t200 OK", "HTTP/1.1 200\tOK",
    "HTTP/1.1 2OO OK", "HTTP/2 204", "x 250 y z", "HTTP/1.1 99999999999999999999 x", "HTTP/1.1 \u00a0200 OK",
    "HTTP/1.1&#32;200 OK", "HTTP/1.1 2<!-- c -->00 OK", "HTTP/1.1 <![CDATA[200]]> OK",
]

ETAGS = ['"abc"', 'W/"x"', '"5f1e1"', "", "  ", '"' + "e" * 40 + '"', "&quot;q&quot;", "plain", '"\u00e9"', "a<!--c-->b"]

OTHER_NS = ["urn:x", "http://owncloud.org/ns", "DAV", "dav:", "DAV:x", "", "http://nextcloud.org/ns"]


class Answer:
    def __init__(self, rng):
        self.rng = rng
        style = rng.randrange(5)
        if style == 0:
            self.p, self.decl = "d:", 'xmlns:d="DAV:"'
        elif style == 1:
            self.p, self.decl = "D:", 'xmlns:D="DAV:"'
        elif style == 2:
            self.p, self.decl = "", 'xmlns="DAV:"'
        elif style == 3:
            self.p, self.decl = "lp1:", 'xmlns:lp1="DAV:" xmlns:x="urn:x"'
        else:
            self.p, self.decl = "a:", 'xmlns:a="DAV:" xmlns="urn:default"'

    def ws(self):
        return self.rng.choice(SPACES) if self.rng.random() < 0.3 else ""

    def text(self, value):
        """A value with white space around it, sometimes split by a comment or CDATA."""
        rng = self.rng
        if value and rng.random() < 0.08:
            cut = rng.randrange(len(value) + 1)
            value = value[:cut] + rng.choice(["<!-- c -->", "<![CDATA[]]>", "<?pi x?>"]) + value[cut:]
        if value and rng.random() < 0.05 and "&" not in value and "<" not in value:
            value = "<![CDATA[" + value + "]]>"
        return self.ws() + value + self.ws()

    def el(self, name, inner="", prefix=None):
        p = self.p if prefix is None else prefix
        if self.rng.random() < 0.03:
            return "<%s%s/>" % (p, name) if not inner else "<%s%s>%s</%s%s>" % (p, name, inner, p, name)
        attrs = ' x="1"' if self.rng.random() < 0.05 else ""
        return "<%s%s%s>%s</%s%s>" % (p, name, attrs, inner, p, name)

    def foreign(self, name, inner=""):
        ns = self.rng.choice(OTHER_NS)
        if ns == "":
            return "<%s>%s</%s>" % (name, inner, name) if self.p else '<%s xmlns="">%s</%s>' % (name, inner, name)
        return '<f:%s xmlns:f="%s">%s</f:%s>' % (name, ns, inner, name)

    def resourcetype(self):
        rng = self.rng
        kind = rng.randrange(9)
        if kind == 0:
            return self.el("resourcetype")
        if kind == 1:
            return self.el("resourcetype", self.el("collection"))
        if kind == 2:
            return self.el("resourcetype", self.foreign("collection"))
        if kind == 3:
            return self.el("resourcetype", self.ws() + self.el("collection") + self.ws() + self.foreign("calendar"))
        if kind == 4:
            return self.el("resourcetype", self.foreign("wrap", self.el("collection")))
        if kind == 5:
            return self.el("collection")
        if kind == 6:
            return self.el("resourcetype", self.el("resourcetype", self.el("collection")))
        if kind == 7:
            return self.foreign("resourcetype", self.el("collection"))
        return self.el("resourcetype", "text" + self.el("collection") + "more")

    def prop(self):
        rng = self.rng
        parts = []
        for _ in range(rng.randrange(7)):
            k = rng.randrange(9)
            if k == 0:
                parts.append(self.resourcetype())
            elif k == 1:
                parts.append(self.el("getetag", self.text(rng.choice(ETAGS))))
            elif k == 2:
                parts.append(self.el("getlastmodified", self.text(rng.choice(DATES))))
            elif k == 3:
                parts.append(self.el("getcontentlength", self.text(rng.choice(NUMBERS))))
            elif k == 4:
                parts.append(self.foreign(rng.choice(["getetag", "size", "getlastmodified", "getcontentlength"]),
                                          rng.choice(ETAGS + NUMBERS)))
            elif k == 5:
                parts.append(self.el(rng.choice(["getetag", "getcontentlength", "getlastmodified"]),
                                     self.text("a") + self.foreign("inner", "b") + self.text(rng.choice(NUMBERS))))
            elif k == 6:
                parts.append(self.el("status", self.text(rng.choice(STATUSES))))
            elif k == 7:
                parts.append(self.el("displayname", self.text("name")))
            else:
                parts.append(self.el("href", self.text(rng.choice(HREFS))))
        return self.el("prop", self.ws().join(parts))

    def propstat(self):
        rng = self.rng
        parts = []
        for _ in range(rng.randrange(1, 4)):
            k = rng.randrange(8)
            if k < 3:
                parts.append(self.prop())
            elif k < 6:
                parts.append(self.el("status", self.text(rng.choice(STATUSES))))
            elif k == 6:
                parts.append(self.el("responsedescription", "why"))
            else:
                parts.append(self.propstat() if rng.random() < 0.3 else self.response(nested=True))
        return self.el("propstat", "".join(parts))

    def response(self, nested=False):
        rng = self.rng
        parts = []
        for _ in range(rng.randrange(1, 5)):
            k = rng.randrange(10)
            if k < 3:
                parts.append(self.el("href", self.text(rng.choice(HREFS))))
            elif k < 7:
                parts.append(self.propstat())
            elif k == 7:
                parts.append(self.el("status", self.text(rng.choice(STATUSES))))
            elif k == 8:
                parts.append(self.foreign("href", rng.choice(HREFS)))
            elif not nested:
                parts.append(self.response(nested=True))
        if rng.random() < 0.6:
            parts.insert(0, self.el("href", self.text(rng.choice(HREFS))))
        return self.el("response", self.ws().join(parts))

    def document(self):
        rng = self.rng
        body = "".join(self.response() + ("\n" if rng.random() < 0.5 else "") for _ in range(rng.randrange(9)))
        if rng.random() < 0.05:
            body += self.foreign("response", self.el("href", "/x"))
        head = '<?xml version="1.0" encoding="utf-8"?>\n' if rng.random() < 0.8 else ""
        if rng.random() < 0.95:
            root = "<%smultistatus %s>%s</%smultistatus>" % (self.p, self.decl, body, self.p)
        else:
            root = '<f:multistatus xmlns:f="%s" %s>%s</f:multistatus>' % (rng.choice(OTHER_NS[:5]), self.decl, body)
        return head + root + ("\n" if rng.random() < 0.5 else "")


MALFORMED = [
    b"", b" ", b"not xml", b"<", b"<?xml version='1.0'?>", b'<D:multistatus xmlns:D="DAV:">',
    b'<!DOCTYPE m [<!ENTITY e "x">]><D:multistatus xmlns:D="DAV:">&e;</D:multistatus>',
    b'<!DOCTYPE m><m/>', b'<D:multistatus><D:response/></D:multistatus>',
    b'<D:multistatus xmlns:D="DAV:"><D:response></D:multistatus>',
    b'<D:multistatus xmlns:D="DAV:"><D:href>&undefined;</D:href></D:multistatus>',
    b'<D:multistatus xmlns:D="DAV:"><D:href>\x01</D:href></D:multistatus>',
    b'<D:multistatus xmlns:D="DAV:"><D:href>&#1;</D:href></D:multistatus>',
    b'<D:multistatus xmlns:D="DAV:"><D:href>\xff\xfe</D:href></D:multistatus>',
    b'<D:multistatus xmlns:D="DAV:"><D:href>\xc3\xa9</D:href></D:multistatus>',
    b'<?xml version="1.0" encoding="ISO-8859-1"?><D:multistatus xmlns:D="DAV:"><D:response><D:href>/a%20b/caf\xe9</D:href>'
    b'</D:response></D:multistatus>',
    b'\xef\xbb\xbf<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a%20b/bom</D:href></D:response></D:multistatus>',
    '<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a%20b/u16</D:href></D:response></D:multistatus>'.encode("utf-16"),
    b'<D:multistatus xmlns:D="DAV:" xmlns:D="urn:x"/>', b'<D:multistatus xmlns:D=""/>',
    b'<x:multistatus xmlns:x="DAV:"><x:response><x:href>/a%20b/q</x:href></x:response></x:multistatus><extra/>',
    b'<D:multistatus xmlns:D="DAV:"></D:multistatus>trailing', b'<a><b></a></b>', b'<a b="1" b="2"/>',
    b'<xml:x/>', b'<xmlns:x/>', b'<D:multistatus xmlns:D="DAV:"><![CDATA[</D:multistatus>',
]


def truncations(data):
    return [data[:n] for n in range(len(data))]


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20261216)
    docs = [Answer(rng).document().encode("utf-8") for _ in range(count)]
    for i, doc in enumerate(docs):
        with open(os.path.join(out, "g%05d.xml" % i), "wb") as f:
            f.write(doc)
    cut = [d for d in docs[:400] if 200 < len(d) < 1500][:4] + MALFORMED[6:12]
    n = 0
    for doc in MALFORMED + [t for d in cut for t in truncations(d)]:
        with open(os.path.join(out, "m%05d.xml" % n), "wb") as f:
            f.write(doc)
        n += 1


if __name__ == "__main__":
    main()
