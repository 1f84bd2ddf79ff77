#!/usr/bin/env python3
# Writes the "foreign" fixture: an ASC MHL history as another tool might leave
# it (namespace prefixes, CDATA, several hashes per entry, a failed hash, CRLF
# line ends, a chain listed out of order). The C4 ids in the chain are
# computed here, independently of the engine's own code.
import os

from make_golden import c4

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "foreign", "ascmhl")


GEN1 = """\ufeff<?xml version="1.0" encoding="UTF-8"?>
<!-- written by some other tool -->
<m:hashlist version="2.0" xmlns:m="urn:ASC:MHL:v2.0">
  <m:creatorinfo>
    <m:creationdate>2025-01-01T10:00:00+00:00</m:creationdate>
    <m:hostname>other</m:hostname>
    <m:tool version="9">other tool</m:tool>
  </m:creatorinfo>
  <m:processinfo><m:process>transfer</m:process></m:processinfo>
  <m:hashes>
    <m:hash>
      <m:path size="3" lastmodificationdate="2025-01-01T10:00:00+00:00"><![CDATA[Clips/A&B <1>.mov]]></m:path>
      <m:c4>c4notchosen</m:c4>
      <m:md5 action="original">f97c5d29941bfb1b2fdab0874906ab82</m:md5>
      <m:xxh64 action="original" hashdate="2025-01-01T10:00:00+00:00">
        363b02a42408a1f6
      </m:xxh64>
    </m:hash>
    <m:hash>
      <m:path size="+4">Sound/Take &amp; 2.wav</m:path>
      <m:sha1>0000000000000000000000000000000000000001</m:sha1>
      <m:md5>00000000000000000000000000000002</m:md5>
    </m:hash>
    <m:hash>
      <m:path size="5">Clips/retry.mov</m:path>
      <m:xxh64 action="failed">1111111111111111</m:xxh64>
    </m:hash>
    <m:hash>
      <m:path size="3">r.bin</m:path>
      <m:xxh3 action="verified">c3d9ab4fecf4448b</m:xxh3>
    </m:hash>
    <m:hash>
      <m:path>Clips/only-c4.mov</m:path>
      <m:c4>c4abc</m:c4>
    </m:hash>
    <m:directoryhash>
      <m:path>Clips</m:path>
      <m:content><m:xxh64>aaaaaaaaaaaaaaaa</m:xxh64></m:content>
    </m:directoryhash>
  </m:hashes>
</m:hashlist>
"""

GEN2 = """<?xml version="1.0" encoding="UTF-8"?>
<hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0">
  <hashes>
    <hash>
      <path size="3">r.bin</path>
      <xxh64 action="verified">ffffffffffffffff</xxh64>
    </hash>
    <hash>
      <path size="5">Clips/retry.mov</path>
      <xxh128 action="verified">22222222222222222222222222222222</xxh128>
      <xxh64 action="failed">3333333333333333</xxh64>
    </hash>
    <hash>
      <path size="0">Clips/only-c4.mov</path>
      <md5>d41d8cd98f00b204e9800998ecf8427e</md5>
    </hash>
  </hashes>
</hashlist>
"""


def crlf(text):
    return text.replace("\n", "\r\n").encode("utf-8")


def main():
    os.makedirs(HERE, exist_ok=True)
    gen1 = crlf(GEN1)
    gen2 = GEN2.encode("utf-8")
    name1 = "0001_foreign_2025-01-01_100000Z.mhl"
    name2 = "0002_A&B_2025-01-02_100000Z.mhl"
    with open(os.path.join(HERE, name1), "wb") as f:
        f.write(gen1)
    with open(os.path.join(HERE, name2), "wb") as f:
        f.write(gen2)
    chain = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<ascmhldirectory xmlns="urn:ASC:MHL:DIRECTORY:v2.0">\n'
        '  <hashlist sequencenr="2">\n'
        "    <path>0002_A&amp;B_2025-01-02_100000Z.mhl</path>\n"
        "    <c4>" + c4(gen2) + "</c4>\n"
        "  </hashlist>\n"
        '  <hashlist sequencenr="1">\n'
        "    <path>" + name1 + "</path>\n"
        "    <c4>" + c4(gen1) + "</c4>\n"
        "  </hashlist>\n"
        "</ascmhldirectory>\n"
    )
    with open(os.path.join(HERE, "ascmhl_chain.xml"), "wb") as f:
        f.write(crlf(chain))


if __name__ == "__main__":
    main()
