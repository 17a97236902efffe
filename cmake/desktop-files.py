#!/usr/bin/env python3
"""Writes the files that make an application bundle known to the desktop.

From the bundle's Info.plist and artwork it writes, below OUT:
  share/applications/<id>.desktop       the desktop entry, claiming every URL scheme of the
                                        bundle's CFBundleURLTypes (x-scheme-handler/<scheme>)
  share/metainfo/<id>.metainfo.xml      the AppStream metadata
  share/icons/hicolor/<n>x<n>/apps/<id>.png
where <id> is the bundle identifier (a reverse-DNS name, as desktop-entry ids want), which is also
the entry's StartupWMClass: the running application names its windows with it. The Exec
line names the program as "@PORTICO_PROGRAM@", which the install step replaces with the
installed program's path. OUT is emptied first, so a scheme or icon the bundle dropped does not
linger.

usage: desktop-files.py BUNDLE_DIR OUT_DIR
"""

import os
import plistlib
import re
import shutil
import struct
import sys
from xml.sax.saxutils import escape

SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*$")
# A desktop-entry id and AppStream component id: reverse-DNS, each part starting with a letter.
IDENTIFIER = re.compile(r"^[A-Za-z][A-Za-z0-9_-]*(\.[A-Za-z][A-Za-z0-9_-]*)+$")


def fail(message):
    sys.exit("desktop-files: " + message)


def url_schemes(info):
    """The bundle's URL schemes, lower-cased (schemes compare without case), first seen first."""
    schemes = []
    for url_type in info.get("CFBundleURLTypes", []):
        if not isinstance(url_type, dict):
            continue
        for scheme in url_type.get("CFBundleURLSchemes", []):
            if not isinstance(scheme, str) or not SCHEME.match(scheme):
                continue
            scheme = scheme.lower()
            if scheme not in schemes:
                schemes.append(scheme)
    return schemes


def icon_names(info):
    """CFBundleIconFiles, or CFBundleIcons -> CFBundlePrimaryIcon -> CFBundleIconFiles."""
    if "CFBundleIconFiles" in info:
        names = info["CFBundleIconFiles"]
    else:
        icons = info.get("CFBundleIcons")
        primary = icons.get("CFBundlePrimaryIcon") if isinstance(icons, dict) else None
        names = primary.get("CFBundleIconFiles", []) if isinstance(primary, dict) else []
    return [n for n in names if isinstance(n, str) and n] if isinstance(names, list) else []


def icon_file(bundle, info):
    """The bundle's icon: the first of its icon files without "@2x" (else the first), else
    CFBundleIconFile, else Icon.png. The application gives its windows the same picture."""
    names = icon_names(info)
    names = [n for n in names if "@2x" not in n] or names
    name = names[0] if names else info.get("CFBundleIconFile") or "Icon.png"
    if not os.path.splitext(name)[1]:
        name += ".png"
    path = os.path.join(bundle, name)
    if not os.path.isfile(path):
        fail(f"the bundle has no icon ({path})")
    return path


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    if header[:8] != b"\x89PNG\r\n\x1a\n" or header[12:16] != b"IHDR":
        fail(f"{path} is not a PNG picture")
    return struct.unpack(">II", header[16:24])


def entry_value(text):
    """A desktop-entry string value: one line, with its backslashes escaped."""
    return text.replace("\\", "\\\\").replace("\n", " ").replace("\r", " ").replace("\t", " ")


def main():
    if len(sys.argv) != 3:
        fail("usage: desktop-files.py BUNDLE_DIR OUT_DIR")
    bundle, out = sys.argv[1], sys.argv[2]
    with open(os.path.join(bundle, "Info.plist"), "rb") as f:
        info = plistlib.load(f)
    identifier = info.get("CFBundleIdentifier", "")
    if not isinstance(identifier, str) or not IDENTIFIER.match(identifier):
        fail(f"the bundle identifier {identifier!r} is not a reverse-DNS name")
    name = info.get("CFBundleDisplayName") or info.get("CFBundleName") or identifier
    schemes = url_schemes(info)
    icon = icon_file(bundle, info)
    width, height = png_size(icon)
    if width != height:
        fail(f"the icon {icon} is not square ({width}x{height})")

    shutil.rmtree(out, ignore_errors=True)
    applications = os.path.join(out, "share", "applications")
    metainfo = os.path.join(out, "share", "metainfo")
    icons = os.path.join(out, "share", "icons", "hicolor", f"{width}x{height}", "apps")
    for folder in (applications, metainfo, icons):
        os.makedirs(folder)
    shutil.copyfile(icon, os.path.join(icons, identifier + ".png"))

    # A lone URL argument is the URL to open, so "%u" serves both the menu (no URL) and an
    # opened URL.
    lines = [
        "[Desktop Entry]",
        "Type=Application",
        "Name=" + entry_value(name),
        "Exec=@PORTICO_PROGRAM@ %u",
        "Icon=" + identifier,
        "Terminal=false",
        "Categories=Network;",
        "StartupNotify=true",
        # The application names its windows after the entry: both parts of their WM_CLASS and,
        # under Wayland, their application id are the entry's id.
        "StartupWMClass=" + identifier,
        "X-Portico-BundleIdentifier=" + identifier,
    ]
    if schemes:
        lines.append("MimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes))
    with open(os.path.join(applications, identifier + ".desktop"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")

    xml_name = escape(name)
    with open(os.path.join(metainfo, identifier + ".metainfo.xml"), "w", encoding="utf-8") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<component type="desktop-application">
  <id>{escape(identifier)}</id>
  <metadata_license>CC0-1.0</metadata_license>
  <project_license>LicenseRef-proprietary</project_license>
  <name>{xml_name}</name>
  <summary>Customer service with native device features</summary>
  <description>
    <p>{xml_name} shows its web app full-screen and lets its pages use the device: camera,
    barcodes, contacts, files, location, sharing to messaging apps and the operator account.</p>
  </description>
  <launchable type="desktop-id">{escape(identifier)}.desktop</launchable>
  <developer_name>{xml_name}</developer_name>
  <content_rating type="oars-1.1"/>
""")
        if schemes:
            f.write("  <provides>\n")
            for scheme in schemes:
                f.write(f"    <mediatype>x-scheme-handler/{escape(scheme)}</mediatype>\n")
            f.write("  </provides>\n")
        f.write("</component>\n")


if __name__ == "__main__":
    main()
