#!/usr/bin/env python3
# Writes the expected generation and chain of the writer's whole-file test:
# root "A001", files D/f.bin ("one") and r.bin ("two"), folder D, xxh64,
# written at 2026-03-07 13:05:09 UTC in TZ=CET-1CEST,M3.5.0,M10.5.0/3 on host
# "cam-host & co". The chain's C4 id is computed here, not by the engine.
import hashlib
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def c4(data):
    n = int.from_bytes(hashlib.sha512(data).digest(), "big")
    digits = ""
    while n:
        n, r = divmod(n, 58)
        digits = ALPHABET[r] + digits
    return "c4" + digits.rjust(88, "1")


DATE = "2026-03-07T14:05:09+01:00"
PATTERNS = [".DS_Store", "ascmhl", "ascmhl/", "._*", ".Spotlight-V100", ".fseventsd", ".Trashes",
            ".TemporaryItems", ".DocumentRevisions-V100", "System Volume Information",
            "*.varezed-partial", "*.varezed-tmp"]

MANIFEST = f"""<?xml version="1.0" encoding="UTF-8"?>
<hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0">
  <creatorinfo>
    <creationdate>{DATE}</creationdate>
    <hostname>cam-host &amp; co</hostname>
    <tool version="2.1.1">vexa-qor</tool>
    <author role="Qor">Ana O&apos;Neil</author>
    <comment>P / 2026-03-07 / A001, offloaded from CARD by vexa-qor</comment>
  </creatorinfo>
  <processinfo>
    <process>transfer</process>
    <roothash>
      <content>
        <xxh64 hashdate="{DATE}">3fd615b35989730a</xxh64>
      </content>
      <structure>
        <xxh64 hashdate="{DATE}">7a54df4b469f5245</xxh64>
      </structure>
    </roothash>
    <ignore>
""" + "".join(f"      <pattern>{p}</pattern>\n" for p in PATTERNS) + f"""    </ignore>
  </processinfo>
  <hashes>
    <hash>
      <path size="3" lastmodificationdate="2025-06-27T06:53:20+02:00">D/f.bin</path>
      <xxh64 action="original" hashdate="{DATE}">363b02a42408a1f6</xxh64>
    </hash>
    <directoryhash>
      <path lastmodificationdate="2026-03-06T13:26:40+01:00">D</path>
      <content>
        <xxh64 hashdate="{DATE}">74122e09960df13f</xxh64>
      </content>
      <structure>
        <xxh64 hashdate="{DATE}">f30eabbb5fc2c96f</xxh64>
      </structure>
    </directoryhash>
    <hash>
      <path size="3" lastmodificationdate="2026-03-06T13:26:40+01:00">r.bin</path>
      <xxh64 action="original" hashdate="{DATE}">c3d9ab4fecf4448b</xxh64>
    </hash>
  </hashes>
</hashlist>
"""

NAME = "0001_A001_2026-03-07_130509Z.mhl"


def main():
    os.makedirs(HERE, exist_ok=True)
    data = MANIFEST.encode("utf-8")
    with open(os.path.join(HERE, NAME), "wb") as f:
        f.write(data)
    chain = ('<?xml version="1.0" encoding="UTF-8"?>\n'
             '<ascmhldirectory xmlns="urn:ASC:MHL:DIRECTORY:v2.0">\n'
             '  <hashlist sequencenr="1">\n'
             f"    <path>{NAME}</path>\n"
             f"    <c4>{c4(data)}</c4>\n"
             "  </hashlist>\n"
             "</ascmhldirectory>\n")
    with open(os.path.join(HERE, "ascmhl_chain.xml"), "wb") as f:
        f.write(chain.encode("utf-8"))


if __name__ == "__main__":
    main()
