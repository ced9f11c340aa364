"""The sprite page, DIR/index.html, in a real browser (Debian's Chromium
through its chromedriver): opened from disk with no console errors, every
sprite at its size and placed by its offset over the tile (read back from
the DOM and from a screenshot's pixels), animations playing, the palette
index under the pointer, and under --watch --serve the page reloading after
a watched file changes."""

from __future__ import annotations

import io
import json
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest
from PIL import Image
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import _k4_renderer as k4
from animated_files import spinning_square
from k4_renderer.inputs.expand import make_task
from k4_renderer.inputs.settings import Settings
from k4_renderer.page.index import Drafts, write_index
from k4_renderer.scene.render import render_object
from model_files import boxes, write_obj
from watched_cli import WatchedCli

pytestmark = pytest.mark.browser

PALETTE = np.asarray(k4.palette_rgb(), np.uint8)


@pytest.fixture(scope="module")
def browser():
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if chromium is None or driver is None:
        pytest.fail(
            "the browser tests need Debian's chromium and chromium-driver "
            "(scripts/install-deps.sh --browser installs them)"
        )
    options = Options()
    options.binary_location = chromium
    for argument in (
        "--headless=new",
        "--disable-gpu",
        "--window-size=1600,1200",
        "--force-device-scale-factor=1",
        "--hide-scrollbars",
    ):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        d = webdriver.Chrome(service=Service(driver), options=options)
    except WebDriverException as e:
        pytest.fail(f"Chromium did not start: {e.msg}")
    yield d
    d.quit()


@pytest.fixture(autouse=True)
def fresh_tab(browser):
    """Each test starts from a page with nothing kept from the one before
    (the page keeps its state in the tab's session storage)."""
    yield
    try:
        browser.execute_script("sessionStorage.clear()")
    except WebDriverException:
        pass


def run(*args, cwd):
    r = subprocess.run(
        [sys.executable, "-m", "k4_renderer.cli", *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )
    assert r.returncode == 0, r.stderr
    return r


def tower(path: Path, height: float = 1.2) -> Path:
    vertices, faces = boxes(((-0.5, 0, -0.5), (0.5, 0.3, 0.5)), ((0.1, 0.3, -0.4), (0.4, height, -0.1)))
    return write_obj(path, vertices, faces)


def wait_until(browser, condition: str) -> None:
    """Until the script `condition` is true in the page, however long a
    loaded machine takes; a page that never gets there (a broken page, a
    browser gone) fails with the page's own log after ten minutes."""
    end = time.monotonic() + 600
    while time.monotonic() < end:
        try:
            if browser.execute_script(f"return !!({condition})"):
                return
        except WebDriverException:
            pass  # the page is between two loads
        time.sleep(0.1)
    raise AssertionError(f"the page never came to {condition}: {browser.get_log('browser')}")


def wait_ready(browser):
    wait_until(browser, "window.k4 && window.k4.ready")


def severe(browser):
    return [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]


@pytest.fixture(scope="module")
def sprites(tmp_path_factory):
    folder = tmp_path_factory.mktemp("page")
    tower(folder / "tower.obj")
    spinning_square(folder / "spin.glb")
    run("tower.obj", "--views", "2", "--out", "out", cwd=folder)
    run("spin.glb", "--views", "2", "--frames", "4", "--out", "out", cwd=folder)
    return folder / "out"


def test_the_page_lists_every_object_and_needs_no_network(sprites):
    html = (sprites / "index.html").read_text()
    data = json.loads(re.search(r'<script type="application/json" id="k4-data">(.*?)</script>', html, re.S)[1])
    # Both runs' objects: the second run's page keeps the first's.
    assert [o["name"] for o in data["objects"]] == ["spin", "tower"]
    assert not re.search(r"(src|href)=\"(https?:)?//", html) and "@import" not in html


def test_from_disk_every_sprite_has_its_size_and_place(browser, sprites):
    browser.get((sprites / "index.html").as_uri())
    wait_ready(browser)
    assert severe(browser) == []
    for name in ("tower", "spin"):
        meta = json.loads((sprites / f"{name}.json").read_text())
        for sprite, frame in meta["frames"].items():
            [canvas] = browser.find_elements(
                By.CSS_SELECTOR, f'section[data-object="{name}"] .all canvas[data-sprite="{sprite}"]'
            )
            stage = canvas.find_element(By.XPATH, "..")
            scale = float(stage.get_attribute("data-scale"))
            origin_x, origin_y = (
                float(stage.get_attribute("data-origin-x")),
                float(stage.get_attribute("data-origin-y")),
            )
            got = browser.execute_script(
                "const c = arguments[0].getBoundingClientRect(), s = arguments[1].getBoundingClientRect();"
                "return [arguments[0].width, arguments[0].height, c.left - s.left, c.top - s.top, c.width, c.height];",
                canvas,
                stage,
            )
            # What an engine gets: the frame on its source, the shared canvas of an animation.
            w, h = frame["sourceSize"]["w"], frame["sourceSize"]["h"]
            x = frame["offset"]["x"] - frame["spriteSourceSize"]["x"]
            y = frame["offset"]["y"] - frame["spriteSourceSize"]["y"]
            assert got[:2] == [w, h], sprite
            assert got[2:] == pytest.approx([origin_x + x * scale, origin_y + y * scale, w * scale, h * scale]), sprite
            [one] = browser.find_elements(
                By.CSS_SELECTOR, f'section[data-object="{name}"] .ones canvas[data-sprite="{sprite}"]'
            )
            assert [one.size["width"], one.size["height"]] == [w, h]


def test_sprites_stand_in_a_row_per_clip_and_direction_named_below_their_pixels(browser, sprites):
    browser.get((sprites / "index.html").as_uri())
    wait_ready(browser)
    for name, rows in (
        ("spin", json.loads((sprites / "spin.json").read_text())["animations"]),
        ("tower", {"views": ["view_000", "view_180"]}),
    ):
        got = browser.execute_script(
            "return [...document.querySelectorAll(`section[data-object='${arguments[0]}'] .all .sequence`)]"
            ".map((row) => [row.dataset.row, row.previousElementSibling.textContent,"
            " [...row.querySelectorAll('figure')].map((f) => {"
            "  const sprite = f.querySelector('canvas[data-sprite]'), c = sprite.getBoundingClientRect(),"
            "        s = f.querySelector('.stage').getBoundingClientRect(),"
            "        t = f.querySelector('figcaption').getBoundingClientRect();"
            "  return [sprite.dataset.sprite, f.querySelector('figcaption').textContent,"
            "          t.top >= c.bottom && t.top >= s.bottom, t.right <= s.right + 0.5]; })])",
            name,
        )
        assert [(row, heading) for row, heading, _ in got] == [(row, row) for row in rows]
        for (row, _, figures), names in zip(got, rows.values()):
            assert [f[0] for f in figures] == names == [f[1] for f in figures]  # full names, in play order
            assert all(below and within for _, _, below, within in figures), row


def test_at_phone_width_the_page_fits_and_pixels_stay_whole(browser, tmp_path):
    # A long source path and a wide sprite: neither may widen the page, or
    # the phone zooms out and sprite pixels come out uneven.
    deep = tmp_path / ("a-folder-with-a-rather-long-name/" * 6)
    deep.mkdir(parents=True)
    write_obj(deep / "wide.obj", *boxes(((-3, 0, -0.3), (3, 0.4, 0.3))))
    run(str(deep / "wide.obj"), "--views", "2", "--out", "out", cwd=tmp_path)
    browser.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride", {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True}
    )
    try:
        browser.get((tmp_path / "out" / "index.html").as_uri())
        wait_ready(browser)
        page = browser.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth, window.visualViewport.scale,"
            " window.devicePixelRatio]"
        )
        assert page[0] <= page[1] == 390 and page[2] == 1 and page[3] == 3
        sizes = browser.execute_script(
            "return [...document.querySelectorAll('.all canvas[data-sprite]')].map((c) =>"
            " [c.width, c.getBoundingClientRect().width * window.devicePixelRatio])"
        )
        assert sizes and all(device == pytest.approx(3 * 3 * w) for w, device in sizes)  # 3x of 3 device pixels
    finally:
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_the_screenshot_shows_the_sprite_pixels_in_the_palette_colours(browser, sprites):
    browser.get((sprites / "index.html").as_uri())
    wait_ready(browser)
    sprite = "view_000"
    indices = np.asarray(Image.open(sprites / "tower" / f"{sprite}.png"))
    [canvas] = browser.find_elements(
        By.CSS_SELECTOR, f'section[data-object="tower"] .all canvas[data-sprite="{sprite}"]'
    )
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", canvas)
    rect = browser.execute_script(
        "const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.width];", canvas
    )
    scale = rect[2] / indices.shape[1]
    shot = np.asarray(Image.open(io.BytesIO(browser.get_screenshot_as_png())).convert("RGB"))
    checked = 0
    for y, x in zip(*np.nonzero(indices)):
        if (x + y) % 7:
            continue
        px, py = int(rect[0] + (x + 0.5) * scale), int(rect[1] + (y + 0.5) * scale)
        if 0 <= py < shot.shape[0] and 0 <= px < shot.shape[1]:
            assert tuple(shot[py, px]) == tuple(PALETTE[indices[y, x]]), (x, y)
            checked += 1
    assert checked > 20


def test_an_animation_plays_pauses_steps_and_changes_direction(browser, sprites):
    browser.get((sprites / "index.html").as_uri())
    wait_ready(browser)
    player = 'section[data-object="spin"] '
    state = lambda: browser.execute_script("return Object.assign({}, window.k4.players.spin)")  # noqa: E731
    first = state()
    assert first["row"] == "spin_view_000"
    wait_until(browser, f"window.k4.players.spin.frames >= {first['frames'] + 3}")  # it plays
    browser.find_element(By.CSS_SELECTOR, player + "button.play").click()
    paused = state()
    time.sleep(0.6)
    assert state()["frame"] == paused["frame"] and not state()["playing"]
    browser.find_element(By.CSS_SELECTOR, player + "button.step").click()
    stepped = state()
    assert stepped["frame"] == (paused["frame"] + 1) % 4
    assert stepped["shown"] == f"spin_view_000_{stepped['frame']:03d}"
    visible = [
        c.get_attribute("data-sprite")
        for c in browser.find_elements(By.CSS_SELECTOR, player + ".player canvas")
        if c.get_attribute("data-sprite") and c.value_of_css_property("visibility") == "visible"
    ]
    assert visible == [stepped["shown"]]
    select = browser.find_element(By.CSS_SELECTOR, player + "select.direction")
    select.find_element(By.CSS_SELECTOR, 'option[value="spin_view_180"]').click()
    assert state()["row"] == "spin_view_180"


def test_the_page_keeps_the_artists_place_across_a_redraw_and_a_reload(browser, sprites):
    # Every reload under --watch --serve put the enlargement back to 3,
    # remapping off, a paused player playing again on its first direction
    # and the page at its top; a new enlargement restarted every player.
    browser.get((sprites / "index.html").as_uri())
    wait_ready(browser)
    player = 'section[data-object="spin"] '
    state = lambda: browser.execute_script("return Object.assign({}, window.k4.players.spin)")  # noqa: E731
    try:
        browser.find_element(By.CSS_SELECTOR, player + "button.play").click()
        select = browser.find_element(By.CSS_SELECTOR, player + "select.direction")
        select.find_element(By.CSS_SELECTOR, 'option[value="spin_view_180"]').click()
        browser.find_element(By.CSS_SELECTOR, player + "button.step").click()
        browser.find_element(By.CSS_SELECTOR, player + "button.step").click()
        kept = state()
        assert (kept["row"], kept["frame"], kept["playing"]) == ("spin_view_180", 2, False)
        readout = browser.find_element(By.CSS_SELECTOR, player + ".frame-info").text
        assert readout == "frame 3 of 4, 250 ms"
        Select(browser.find_element(By.ID, "k4-scale")).select_by_visible_text("4")
        wait_ready(browser)
        assert (state()["row"], state()["frame"], state()["playing"]) == ("spin_view_180", 2, False)
        browser.find_element(By.ID, "k4-remap").click()
        browser.execute_script("window.scrollTo(0, 200)")
        scrolled = browser.execute_script("return window.scrollY")
        wait_until(
            browser, f"JSON.parse(sessionStorage.getItem('k4-page:' + location.pathname)).scrollY === {scrolled}"
        )
        browser.refresh()
        wait_ready(browser)
        wait_until(browser, f"window.scrollY === {scrolled}")
        assert browser.execute_script("return document.getElementById('k4-scale').value") == "4"
        assert browser.execute_script("return document.getElementById('k4-remap').checked") is True
        assert (state()["row"], state()["frame"], state()["playing"]) == ("spin_view_180", 2, False)
        assert browser.execute_script("return window.scrollY") == scrolled
        # The keys act on the player last used: back, forward, play.
        body = browser.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.ARROW_LEFT)
        assert state()["frame"] == 1
        body.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
        assert state()["frame"] == 3
        body.send_keys(Keys.ARROW_DOWN)
        assert state()["row"] == "spin_view_000"
        body.send_keys(Keys.SPACE)
        assert state()["playing"] is True
        # Every control of a player has a name a screen reader reads out.
        for control in browser.find_elements(By.CSS_SELECTOR, ".controls select, .controls button"):
            assert control.get_attribute("aria-label"), control.get_attribute("outerHTML")
        assert all(
            "Play " not in c.text for c in browser.find_elements(By.CSS_SELECTOR, ".controls")
        )  # no stray word before the select
    finally:
        browser.execute_script("sessionStorage.clear()")


def test_the_pointer_shows_the_palette_index_under_it(browser, sprites):
    browser.get((sprites / "index.html").as_uri())
    wait_ready(browser)
    indices = np.asarray(Image.open(sprites / "tower" / "view_000.png"))
    y, x = [int(v[len(v) // 2]) for v in np.nonzero(indices)]
    [canvas] = browser.find_elements(
        By.CSS_SELECTOR, 'section[data-object="tower"] .all canvas[data-sprite="view_000"]'
    )
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", canvas)
    scale = canvas.size["width"] / indices.shape[1]
    ActionChains(browser).move_to_element_with_offset(
        canvas, int((x + 0.5) * scale - canvas.size["width"] / 2), int((y + 0.5) * scale - canvas.size["height"] / 2)
    ).perform()
    text = browser.find_element(By.ID, "k4-pointer").text
    r, g, b = PALETTE[indices[y, x]]
    assert f"tower / view_000 ({x}, {y}): index {indices[y, x]}, rgb({r}, {g}, {b})" in text


def test_the_remap_switch_recolours_only_the_regions_the_game_recolours(browser, tmp_path):
    sample = Path(__file__).resolve().parents[3] / "examples" / "sample" / "house.toml"
    run(str(sample), "--views", "1", "--out", "out", cwd=tmp_path)
    indices = np.asarray(Image.open(tmp_path / "out" / "house" / "view_000.png"))
    remapped = {
        i for r in k4.palette_regions() if r["remap"] for first, last in r["ranges"] for i in range(first, last + 1)
    }
    browser.get((tmp_path / "out" / "index.html").as_uri())
    wait_ready(browser)
    read = (
        "const c = document.querySelector('.ones canvas[data-sprite=\"view_000\"]');"
        "return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);"
    )
    before = np.asarray(browser.execute_script(read), np.uint8).reshape(*indices.shape, 4)[..., :3]
    browser.find_element(By.ID, "k4-remap").click()
    after = np.asarray(browser.execute_script(read), np.uint8).reshape(*indices.shape, 4)[..., :3]
    is_remapped = np.isin(indices, list(remapped))
    assert is_remapped.any()  # the sample's roof and flag
    assert np.array_equal(before[indices > 0], PALETTE[indices[indices > 0]])
    changed = np.any(before != after, axis=-1)
    assert np.array_equal(changed, is_remapped)


def test_a_draft_is_marked_as_one_and_drawn(browser, sprites, tmp_path):
    out = tmp_path / "out"
    shutil.copytree(sprites, out)
    task = replace(make_task(sprites.parent / "tower.obj", Settings(views=2)), draft=True)
    write_index(out, drafts=Drafts((render_object(task),)))
    browser.get((out / "index.html").as_uri())
    wait_ready(browser)
    marks = browser.find_elements(By.CSS_SELECTOR, 'section[data-object="tower"] h2 .draft-mark')
    assert [m.text for m in marks] == ["draft"]
    assert not browser.find_elements(By.CSS_SELECTOR, 'section[data-object="spin"] .draft-mark')
    drawn = browser.find_elements(By.CSS_SELECTOR, 'section[data-object="tower"] .all canvas[data-sprite="view_000"]')
    assert drawn and drawn[0].get_attribute("height") != "0"
    assert severe(browser) == []


def test_watch_and_serve_reload_the_page_when_a_model_changes(browser, tmp_path):
    tower(tmp_path / "tower.obj", height=1.0)
    cli = WatchedCli("tower.obj", "--views", "1", "--out", "out", "--watch", "--serve", cwd=tmp_path)
    try:
        serving = cli.wait_for(cli.err, "serving")
        match = re.search(r"at (http://127\.0\.0\.1:\d+/index\.html)", serving)
        assert match, serving
        url = match[1]
        cli.wait_for(cli.err, "watching")
        browser.get(url)
        wait_ready(browser)
        before = browser.execute_script("return document.querySelector('.all canvas[data-sprite=\"view_000\"]').height")
        browser.execute_script("window.k4_marker = 1")
        tower(tmp_path / "tower.obj", height=2.0)  # taller: a taller sprite
        wait_until(browser, "window.k4_marker === undefined && window.k4 && window.k4.ready")  # reloaded
        after = browser.execute_script("return document.querySelector('.all canvas[data-sprite=\"view_000\"]').height")
        assert after > before
        assert after == json.loads((tmp_path / "out" / "tower.json").read_text())["frames"]["view_000"]["frame"]["h"]
        # A broken model keeps the last sprites and shows its error on the page.
        (tmp_path / "tower.obj").write_text("v 0 0 0\nf 1 2 3\n")
        wait_until(browser, "document.querySelector('section[data-object=\"tower\"] .error')")
        errors = browser.find_elements(By.CSS_SELECTOR, 'section[data-object="tower"] .error')
        assert errors and "tower.obj" in errors[0].text
        assert browser.find_elements(By.CSS_SELECTOR, '.all canvas[data-sprite="view_000"]')
    finally:
        status = cli.stop()
    err = "".join(cli.err)
    assert status == 0, err
    assert "stopped" in err and "Traceback" not in err
