#!/usr/bin/env python3
"""A music library for the grouping benchmark in the harness's layout: 10,000 MP3s
(9,000 nested L1/L2/L3, ~25 per leaf, and 1,000 in wide1000/) with 2,000 artists,
500 albums and 40 genres, and the manifest the harness checks them against.
Uses the harness's seeds and ID3 writer (read-only folder $DMSBENCH_HARNESS).

    bench/dmsbench/mkmusic.py OUT        # writes OUT/ and OUT.manifest.tsv
"""
import os
import sys

sys.path.insert(0, os.environ.get("DMSBENCH_HARNESS", "/work/shared/bench"))
import mklib  # noqa: E402


def main():
    out = sys.argv[1]
    seeds = [mklib.strip_id3(open(p, "rb").read()) for p in mklib.make_seeds() if p.endswith(".mp3")]
    rows = []
    for i in range(10000):
        d = os.path.join(out, "wide1000") if i >= 9000 else os.path.join(
            out, f"L1_{i // 1800:02d}", f"L2_{i // 360 % 5:02d}", f"L3_{i // 25 % 15:02d}")
        os.makedirs(d, exist_ok=True)
        title, artist = f"Title {i:06d}", f"Artist {i % 2000:04d}"
        album, genre = f"Album {i % 500:03d}", f"Genre {i % 40:02d}"
        year, track = str(1960 + i % 65), str(1 + i % 20)
        data = mklib.id3v2_3({"TIT2": title, "TPE1": artist, "TALB": album, "TCON": genre,
                              "TYER": year, "TRCK": f"{track}/20"}) + seeds[i % len(seeds)]
        path = os.path.join(d, f"{i:06d}.mp3")
        with open(path, "wb") as f:
            f.write(data)
        rows.append((os.path.relpath(path, out), "mp3", title, artist, album, genre, year, track,
                     str(len(data))))
    with open(out.rstrip("/") + ".manifest.tsv", "w", encoding="utf-8") as f:
        f.write("path\tkind\ttitle\tartist\talbum\tgenre\tyear\ttrack\tbytes\n")
        for r in rows:
            f.write("\t".join(r) + "\n")


if __name__ == "__main__":
    main()
