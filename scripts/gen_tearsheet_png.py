"""Draws the README's tear-sheet picture, docs/img/ic_tearsheet.png, from the sample panel.

    python3 scripts/gen_tearsheet_png.py

A 120-day momentum factor against the next day's return over the default sample panel (the
panel's instruments carry their own drifts, which momentum picks up). The PNG is reduced to a
256-colour palette to keep the repository small.
"""

from __future__ import annotations

import io
from pathlib import Path

from PIL import Image

import vorel_factor as vf
from vorel_factor import report

OUT = Path(__file__).resolve().parents[1] / "docs" / "img" / "ic_tearsheet.png"
NAME, FORMULA = "mom120", "$close / Ref($close, 120) - 1"


def main() -> None:
    analysis = vf.analyze_ic(vf.sample.generate_panel(), FORMULA,
                             segments={"2022": ("2022-01-01", "2023-01-01"),
                                       "2023": ("2023-01-01", None)})
    buffer = io.BytesIO()
    report.tearsheet_figure(analysis, NAME).savefig(buffer, format="png", dpi=80,
                                                    facecolor="white")
    image = Image.open(buffer).convert("RGB").quantize(256, dither=Image.Dither.NONE)
    OUT.parent.mkdir(parents=True, exist_ok=True)
    image.save(OUT, optimize=True)
    print(f"wrote {OUT} ({OUT.stat().st_size // 1024} KB, {image.size[0]} x {image.size[1]})")


if __name__ == "__main__":
    main()
