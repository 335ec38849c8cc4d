"""`./dev mirror`: which Debian mirror the development root is made from, read from apt sources
written here (LACUNA_APT_ETC) and checked against local file:// mirrors, so no network is used."""

import os
import subprocess
from pathlib import Path

import pytest

DEV = Path(__file__).resolve().parent.parent / "dev"

pytestmark = pytest.mark.skipif(not os.path.exists("/usr/lib/apt/apt-helper"),
                                reason="./dev checks mirrors with apt, which is not here")

# Each case: files under the apt folder ({good}, {security} and {nosid} stand for local mirrors),
# then the mirror expected, or the start of the error.
CASES = {
    "deb822, security stanza first": (
        {"sources.list.d/debian.sources": """\
Types: deb
# a comment inside the stanza
URIs: {security}
Suites: bookworm-security
Components: main

Types: deb
URIs: {good}/
Suites: bookworm bookworm-updates
Components: main
"""},
        "{good}"),
    "deb822, disabled and source-only stanzas skipped, URIs on a continuation line": (
        {"sources.list.d/a.sources": """\
Types: deb
URIs: {nosid}
Suites: trixie
Enabled: no

Types: deb-src
URIs: {nosid}
Suites: trixie

Types: deb
URIs:
 {good}
 {nosid}
Suites: trixie
"""},
        "{good}"),
    "one-line, comments, deb-src and options": (
        {"sources.list": """\
# deb {nosid} bookworm main
deb-src {nosid} bookworm main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] {security} bookworm-security main
deb [ arch=amd64 ] {good} bookworm main  # trailing comment
deb {nosid} bookworm-updates main
"""},
        "{good}"),
    "sources.list comes before sources.list.d": (
        {"sources.list": "deb {good} stable main\n",
         "sources.list.d/other.list": "deb {nosid} stable main\n"},
        "{good}"),
    "only comments in sources.list, the mirror in sources.list.d": (
        {"sources.list": "# see sources.list.d\n",
         "sources.list.d/debian.sources": "Types: deb\nURIs: {good}\nSuites: sid\n",
         "sources.list.d/ignored.list.disabled": "deb {nosid} sid main\n"},
        "{good}"),
    "only update and security suites": (
        {"sources.list": "deb {security} bookworm-security main\n",
         "sources.list.d/debian.sources": "Types: deb\nURIs: {nosid}\nSuites: bookworm-updates\n"},
        "error: dev: no Debian mirror found"),
    "no apt sources at all": ({}, "error: dev: no Debian mirror found"),
    "a mirror without sid": (
        {"sources.list": "deb {nosid} bookworm main\n"},
        "error: dev: the Debian mirror {nosid} (from {etc}/sources.list) does not serve sid"),
}


def run_dev_mirror(tmp_path, files, override=None):
    mirrors = {"good": tmp_path / "good", "security": tmp_path / "security",
               "nosid": tmp_path / "nosid"}
    (mirrors["good"] / "dists/sid").mkdir(parents=True)
    (mirrors["good"] / "dists/sid/Release").write_text("Suite: unstable\n")
    (mirrors["security"] / "dists/bookworm-security").mkdir(parents=True)
    (mirrors["nosid"] / "dists/bookworm").mkdir(parents=True)
    etc = tmp_path / "apt"
    (etc / "sources.list.d").mkdir(parents=True)
    names = {k: f"file://{v}" for k, v in mirrors.items()} | {"etc": str(etc)}
    for name, text in files.items():
        (etc / name).write_text(text.format(**names))
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "LACUNA_MIRROR")}
    env["LACUNA_APT_ETC"] = str(etc)
    if override:
        env["LACUNA_MIRROR"] = override.format(**names)
    done = subprocess.run(["bash", str(DEV), "mirror"], capture_output=True, text=True, env=env)
    return done, names


@pytest.mark.parametrize("files,expected", CASES.values(), ids=CASES.keys())
def test_mirror_from_apt_sources(tmp_path, files, expected):
    done, names = run_dev_mirror(tmp_path, files)
    expected = expected.format(**names)
    if expected.startswith("error: "):
        assert done.returncode == 1 and done.stdout == ""
        assert done.stderr.startswith(expected.removeprefix("error: ")), done.stderr
    else:
        assert (done.returncode, done.stdout, done.stderr) == (0, expected + "\n", "")


@pytest.mark.parametrize("override,expected", [
    ("{good}/", "{good}"),
    ("{nosid}", "error: dev: the Debian mirror {nosid} (from LACUNA_MIRROR) does not serve sid"),
])
def test_lacuna_mirror_overrides_apt_sources(tmp_path, override, expected):
    done, names = run_dev_mirror(tmp_path, {"sources.list": "deb {nosid} bookworm main\n"},
                                 override)
    expected = expected.format(**names)
    if expected.startswith("error: "):
        assert done.returncode == 1
        assert done.stderr.startswith(expected.removeprefix("error: ")), done.stderr
    else:
        assert (done.returncode, done.stdout) == (0, expected + "\n")
