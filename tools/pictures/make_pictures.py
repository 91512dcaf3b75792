#!/usr/bin/env python3
"""Writes the program's pictures (SVG) into assets/ and the resource file that compiles them in.

Every picture is drawn here from simple shapes with one palette, so they stay consistent.
Run from anywhere: python3 tools/pictures/make_pictures.py
"""
import pathlib

ASSETS = pathlib.Path(__file__).resolve().parents[2] / "assets"

# Palette
INK = "#1c3454"          # outlines and dark strokes
STEEL = ("#eef3f9", "#c9d6e6")
BLUE = ("#5aa9f0", "#1f5fae")
RED = ("#ff6b5e", "#c0201a")
GREEN = ("#6fd47e", "#23873a")
AMBER = ("#ffd75e", "#d99a00")
GREY = ("#d7dde4", "#8d98a5")


def svg(w, h, body, defs=""):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
            f'viewBox="0 0 {w} {h}">\n<defs>{defs}</defs>\n{body}\n</svg>\n')


def lin(id_, top, bottom, x1=0, y1=0, x2=0, y2=1):
    return (f'<linearGradient id="{id_}" x1="{x1}" y1="{y1}" x2="{x2}" y2="{y2}">'
            f'<stop offset="0" stop-color="{top}"/><stop offset="1" stop-color="{bottom}"/>'
            f'</linearGradient>')


def rad(id_, light, dark, cx=0.38, cy=0.32):
    return (f'<radialGradient id="{id_}" cx="{cx}" cy="{cy}" r="0.75">'
            f'<stop offset="0" stop-color="{light}"/><stop offset="1" stop-color="{dark}"/>'
            f'</radialGradient>')


def tile(colours, body, extra_defs=""):
    """A 48x48 toolbar picture: a rounded tile with a soft shadow and a glossy top."""
    defs = lin("tile", *colours) + lin("gloss", "#ffffff", "#ffffff") + extra_defs
    frame = (
        '<rect x="4" y="5" width="41" height="41" rx="9" fill="#000" opacity="0.18"/>'
        '<rect x="3" y="3" width="41" height="41" rx="9" fill="url(#tile)" '
        f'stroke="{INK}" stroke-opacity="0.55" stroke-width="1"/>'
        '<path d="M6 12 Q6 6 12 6 H35 Q41 6 41 12 V18 Q24 24 6 18 Z" fill="#fff" opacity="0.28"/>')
    return svg(48, 48, frame + body, defs)


SHIELD = "M24 10 L35 14 V23 C35 30 30 35 24 38 C18 35 13 30 13 23 V14 Z"


def toolbar():
    p = {}
    p["block"] = tile(STEEL,
        f'<path d="{SHIELD}" fill="#fff" stroke="{INK}" stroke-width="2.2" stroke-linejoin="round"/>'
        f'<path d="M24 14 L31 16.5 V23 C31 27.5 28 30.8 24 33 Z" fill="{BLUE[0]}" opacity="0.55"/>')
    p["block-on"] = tile(RED,
        f'<path d="{SHIELD}" fill="#fff" stroke="#5a0d0a" stroke-width="2.2" stroke-linejoin="round"/>'
        '<path d="M18.5 18.5 L29.5 29.5 M29.5 18.5 L18.5 29.5" stroke="#c0201a" stroke-width="4" '
        'stroke-linecap="round"/>')
    p["record"] = tile(STEEL,
        f'<circle cx="24" cy="25" r="11" fill="#fff" stroke="{INK}" stroke-width="2.2"/>'
        '<circle cx="24" cy="25" r="6" fill="#b9a6a6"/>')
    p["record-on"] = tile(STEEL,
        '<circle cx="24" cy="25" r="11" fill="#fff" stroke="#5a0d0a" stroke-width="2.2"/>'
        '<circle cx="24" cy="25" r="7.5" fill="url(#rec)"/>'
        '<circle cx="24" cy="25" r="14.5" fill="none" stroke="#e03131" stroke-width="1.5" '
        'opacity="0.6"/>', rad("rec", "#ff8a80", "#c0201a"))
    p["rules"] = tile(STEEL,
        f'<rect x="13" y="11" width="22" height="28" rx="2.5" fill="#fff" stroke="{INK}" stroke-width="2"/>'
        f'<rect x="19" y="8.5" width="10" height="5" rx="1.5" fill="{BLUE[1]}"/>'
        f'<path d="M17 20 H31 M17 25.5 H31 M17 31 H26" stroke="{INK}" stroke-width="2" '
        'stroke-linecap="round" opacity="0.75"/>'
        f'<path d="M27 31 L30 34 L36 27" fill="none" stroke="{GREEN[1]}" stroke-width="3" '
        'stroke-linecap="round" stroke-linejoin="round"/>')
    p["clear"] = tile(STEEL,
        f'<path d="M13 31 L26 15 L36 23 L26 36 H17 Z" fill="#f4a7b9" stroke="{INK}" '
        'stroke-width="2" stroke-linejoin="round"/>'
        f'<path d="M13 31 L19 24 L29 32 L26 36 H17 Z" fill="#fff" stroke="{INK}" '
        'stroke-width="2" stroke-linejoin="round"/>'
        f'<path d="M26 36 H37" stroke="{INK}" stroke-width="2" stroke-linecap="round"/>')
    # 7: listing runs (the button stops it); 6: listing stopped (the button lists again).
    p["listing"] = tile(BLUE,
        '<rect x="16" y="14" width="6" height="20" rx="1.5" fill="#fff"/>'
        '<rect x="26" y="14" width="6" height="20" rx="1.5" fill="#fff"/>')
    p["listing-stopped"] = tile(GREEN,
        '<path d="M18 13 L34 24 L18 35 Z" fill="#fff" stroke="#fff" stroke-width="2" '
        'stroke-linejoin="round"/>')
    p["help"] = tile(BLUE,
        '<path d="M18.5 19.5 C18.5 15.5 21 13 24.5 13 C28 13 30.5 15.3 30.5 18.5 C30.5 21.5 '
        '28.5 22.6 26.8 23.8 C25.4 24.8 25 25.6 25 27.5" fill="none" stroke="#fff" '
        'stroke-width="4" stroke-linecap="round"/>'
        '<circle cx="25" cy="33.5" r="2.6" fill="#fff"/>')
    p["wizard"] = tile(STEEL,
        f'<path d="M14 36 L31 19" stroke="{INK}" stroke-width="4" stroke-linecap="round"/>'
        '<path d="M28.5 21.5 L31 19" stroke="#fff" stroke-width="2.4" stroke-linecap="round"/>'
        f'<path d="M33 9 L34.6 13.4 L39 15 L34.6 16.6 L33 21 L31.4 16.6 L27 15 L31.4 13.4 Z" '
        f'fill="{AMBER[0]}" stroke="{AMBER[1]}" stroke-width="1"/>'
        f'<path d="M20 12 L20.8 14.2 L23 15 L20.8 15.8 L20 18 L19.2 15.8 L17 15 L19.2 14.2 Z" '
        f'fill="{AMBER[0]}" stroke="{AMBER[1]}" stroke-width="0.8"/>'
        f'<circle cx="37" cy="26" r="1.6" fill="{AMBER[1]}"/>')
    p["details"] = tile(STEEL,
        f'<rect x="11" y="10" width="20" height="26" rx="2" fill="#fff" stroke="{INK}" stroke-width="2"/>'
        f'<path d="M15 16 H27 M15 21 H25 M15 26 H21" stroke="{INK}" stroke-width="1.8" '
        'stroke-linecap="round" opacity="0.7"/>'
        f'<circle cx="28" cy="27" r="6.5" fill="{BLUE[0]}" fill-opacity="0.35" stroke="{INK}" '
        'stroke-width="2.4"/>'
        f'<path d="M32.8 31.8 L38 37" stroke="{INK}" stroke-width="3.6" stroke-linecap="round"/>')
    return p


def state_discs():
    colours = {
        1: AMBER, 2: RED, 3: GREEN,
        4: ("#c9a227", "#7a5c00"), 5: ("#b44a44", "#6b1010"), 6: ("#4f9a5c", "#174d22"),
        7: GREY,
    }
    p = {}
    for n, (light, dark) in colours.items():
        p[f"state{n}"] = svg(16, 16,
            f'<circle cx="8" cy="8" r="6.5" fill="url(#d)" stroke="{dark}" stroke-width="1"/>'
            '<ellipse cx="6.6" cy="5.6" rx="2.6" ry="1.7" fill="#fff" opacity="0.55"/>',
            rad("d", light, dark))
    p["state8"] = svg(16, 16,
        f'<path d="M3 8.5 L6.5 12 L13 4.5" fill="none" stroke="{GREEN[1]}" stroke-width="2.6" '
        'stroke-linecap="round" stroke-linejoin="round"/>')
    return p


PILL = "M20.5 2.5 H106.5 A18 18 0 0 1 106.5 38.5 H20.5 A18 18 0 0 1 20.5 2.5 Z"


def mode_bar():
    def face(top, bottom, stroke, extra=""):
        return svg(127, 41,
            '<path d="M21 4 H107 A18 18 0 0 1 107 40 H21 A18 18 0 0 1 21 4 Z" fill="#000" '
            'opacity="0.15"/>'
            f'<path d="{PILL}" fill="url(#f)" stroke="{stroke}" stroke-width="1.2"/>'
            '<path d="M20.5 4 H106.5 A16.5 16.5 0 0 1 122 15 Q64 22 5 15 A16.5 16.5 0 0 1 20.5 4 Z" '
            'fill="#fff" opacity="0.35"/>' + extra,
            lin("f", top, bottom))
    p = {
        "face-normal": face("#f4f7fb", "#cdd8e6", "#7d91ab"),
        "face-hover": face("#ffffff", "#dce8f6", "#2f78c8"),
        "face-pressed": face("#c3d1e3", "#e8eef6", "#2f5f96"),
        "face-current": face(BLUE[0], BLUE[1], "#123f78",
                             f'<rect x="5.5" y="11" width="5" height="19" rx="2.5" fill="{AMBER[0]}" '
                             f'stroke="{AMBER[1]}" stroke-width="1"/>'),
    }
    p["session"] = svg(22, 22,
        f'<path d="M3 8 H16 M12.5 4.5 L16 8 L12.5 11.5" fill="none" stroke="{BLUE[1]}" '
        'stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>'
        f'<path d="M19 14 H6 M9.5 10.5 L6 14 L9.5 17.5" fill="none" stroke="{GREEN[1]}" '
        'stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>')
    p["packet"] = svg(22, 22,
        f'<path d="M11 2.5 L19 6.5 V15.5 L11 19.5 L3 15.5 V6.5 Z" fill="{AMBER[0]}" '
        f'stroke="{INK}" stroke-width="1.4" stroke-linejoin="round"/>'
        f'<path d="M3 6.5 L11 10.5 L19 6.5 M11 10.5 V19.5" fill="none" stroke="{INK}" '
        'stroke-width="1.4" stroke-linejoin="round"/>')
    p["errorlog"] = svg(22, 22,
        f'<path d="M11 2.5 L20.5 19 H1.5 Z" fill="{RED[0]}" stroke="{RED[1]}" stroke-width="1.4" '
        'stroke-linejoin="round"/>'
        '<path d="M11 8 V13" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/>'
        '<circle cx="11" cy="16.2" r="1.3" fill="#fff"/>')
    return p


def emblem(size_body_scale=1.0):
    """The watching eye over a mountain tarn: the logo and the program's icon."""
    return (
        '<rect x="2" y="2" width="44" height="44" rx="11" fill="url(#sky)" stroke="#123f78" '
        'stroke-width="1.5"/>'
        '<path d="M2 30 L14 18 L21 24 L30 13 L46 28 V35 H2 Z" fill="#3d5a80" opacity="0.9"/>'
        '<path d="M26.5 17.2 L30 13 L33.6 16.4 L31 17.5 L29 16 Z" fill="#fff" opacity="0.9"/>'
        '<path d="M2 33 H46 V35 Q46 46 35 46 H13 Q2 46 2 35 Z" fill="url(#lake)"/>'
        '<path d="M8 24.5 Q24 9 40 24.5 Q24 40 8 24.5 Z" fill="#fff" stroke="#0b2545" '
        'stroke-width="2"/>'
        '<circle cx="24" cy="24.5" r="7" fill="url(#iris)" stroke="#0b2545" stroke-width="1.2"/>'
        '<circle cx="24" cy="24.5" r="3" fill="#0b2545"/>'
        '<circle cx="21.8" cy="22.3" r="1.6" fill="#fff"/>'
        '<path d="M9 39 Q13 37.5 17 39 T25 39 T33 39 T41 39" fill="none" stroke="#fff" '
        'stroke-width="1.3" opacity="0.7"/>')


def emblem_defs():
    return (lin("sky", "#a9d6ff", "#4f8fd6") + lin("lake", "#2d7fc1", "#0f3f73") +
            rad("iris", "#7fe3c8", "#0f7b6c", 0.4, 0.35))


KEY = "#050505"  # the skinned dialogs' corner key colour: pixels of it are cut out of the window


def skin():
    """The dialog skin: the background (700x540, corners in the key colour), the text button in
    its two states, the close button in three, and the title pictures."""
    p = {}
    w, h = 700, 540
    p["background"] = svg(w, h,
        f'<rect width="{w}" height="{h}" fill="{KEY}"/>'
        f'<rect x="0.5" y="0.5" width="{w - 1}" height="{h - 1}" rx="14" fill="url(#frame)" '
        'stroke="#0b2545" stroke-width="1"/>'
        f'<path d="M14 1 H{w - 14} A13 13 0 0 1 {w - 1} 14 V60 H1 V14 A13 13 0 0 1 14 1 Z" '
        'fill="url(#head)"/>'
        f'<path d="M14 3 H{w - 14} A11 11 0 0 1 {w - 3} 14 V26 Q{w // 2} 38 3 26 V14 A11 11 0 0 1 14 3 Z" '
        'fill="#fff" opacity="0.16"/>'
        '<g transform="translate(22,6)">' + emblem() + '</g>'
        '<text x="116" y="21" font-family="DejaVu Sans, Arial, sans-serif" font-size="10" '
        'font-weight="bold" letter-spacing="1.5" fill="#cfe3fa">CALDERWICK TARNWATCH 2.0</text>'
        f'<rect x="6" y="64" width="136" height="{h - 70}" rx="8" fill="url(#side)" '
        'stroke="#7d91ab" stroke-width="1"/>'
        f'<rect x="146" y="64" width="{w - 152}" height="{h - 70}" rx="8" fill="#fff" '
        'stroke="#7d91ab" stroke-width="1"/>'
        f'<path d="M22 {h - 40} Q72 {h - 52} 122 {h - 40}" fill="none" stroke="#fff" '
        'stroke-width="2" opacity="0.7"/>'
        f'<path d="M22 {h - 32} Q72 {h - 44} 122 {h - 32}" fill="none" stroke="#fff" '
        'stroke-width="2" opacity="0.45"/>',
        lin("frame", "#2f6fb8", "#123f78") + lin("head", BLUE[0], BLUE[1]) +
        lin("side", "#e9eff6", "#c9d6e6") + emblem_defs())

    def text_button(top, bottom, stroke, gloss):
        return svg(128, 31,
            f'<rect x="0.5" y="0.5" width="127" height="30" rx="7" fill="url(#b)" '
            f'stroke="{stroke}" stroke-width="1"/>'
            f'<path d="M7.5 1.5 H120.5 A6 6 0 0 1 126.5 7.5 V13 Q64 18 1.5 13 V7.5 A6 6 0 0 1 7.5 1.5 Z" '
            f'fill="#fff" opacity="{gloss}"/>',
            lin("b", top, bottom))
    p["button-normal"] = text_button("#ffffff", "#c9d6e6", "#7d91ab", 0.55)
    p["button-pressed"] = text_button("#2f78c8", "#123f78", "#0b2545", 0.18)

    def close(top, bottom, stroke):
        return svg(21, 20,
            f'<rect x="0.5" y="0.5" width="20" height="19" rx="4" fill="url(#c)" '
            f'stroke="{stroke}" stroke-width="1"/>'
            '<path d="M6.5 6 L14.5 14 M14.5 6 L6.5 14" stroke="#fff" stroke-width="2.2" '
            'stroke-linecap="round"/>',
            lin("c", top, bottom))
    p["close-normal"] = close("#5a8fd0", "#1f5fae", "#0b2545")
    p["close-hover"] = close(RED[0], RED[1], "#5a0d0a")
    p["close-pressed"] = close(RED[1], "#7a1410", "#5a0d0a")

    for name, title in (("title-rules", "Rules Dialog"), ("title-editor", "Rule Editor"),
                        ("title-viewer", "Detail Viewer")):
        p[name] = svg(222, 21,
            '<text x="1" y="18" font-family="DejaVu Sans, Arial, sans-serif" font-size="17" '
            f'font-weight="bold" fill="#0b2545" opacity="0.5">{title}</text>'
            '<text x="0" y="17" font-family="DejaVu Sans, Arial, sans-serif" font-size="17" '
            f'font-weight="bold" fill="#fff">{title}</text>')
    return p


def main():
    pictures = {}
    pictures.update({f"toolbar/{k}": v for k, v in toolbar().items()})
    pictures.update({f"state/{k}": v for k, v in state_discs().items()})
    pictures.update({f"modebar/{k}": v for k, v in mode_bar().items()})
    pictures.update({f"skin/{k}": v for k, v in skin().items()})
    pictures["logo"] = svg(48, 48, emblem(), emblem_defs())
    pictures["tarnwatch"] = svg(48, 48, emblem(), emblem_defs())
    for name, text in pictures.items():
        path = ASSETS / f"{name}.svg"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    entries = "\n".join(f"    <file>{name}.svg</file>" for name in sorted(pictures))
    (ASSETS / "tarnwatch.qrc").write_text(
        f'<!DOCTYPE RCC>\n<RCC version="1.0">\n  <qresource prefix="/">\n{entries}\n'
        '  </qresource>\n</RCC>\n')


if __name__ == "__main__":
    main()
