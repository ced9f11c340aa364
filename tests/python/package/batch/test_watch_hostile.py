"""--watch with a model replaced by one that crashes the importer: the
watcher says so in one line and goes on watching (it and its server used to
die with the importer)."""

import time
from pathlib import Path

import pytest

from k4_renderer.output.freshness import wait_out_clock_slack
from watched_cli import WatchedCli

FIXTURES = Path(__file__).parents[2] / "fixtures"
GOOD = FIXTURES / "blender" / "grey.dae"
CRASHER = FIXTURES / "hostile" / "crashers" / "float_array_without_count.dae"


@pytest.mark.crashers
def test_a_watched_model_that_crashes_the_importer_costs_one_line(tmp_path):
    model = tmp_path / "thing.dae"
    model.write_bytes(GOOD.read_bytes())
    wait_out_clock_slack(time.time_ns())  # the first render must trust its inputs
    cli = WatchedCli("thing.dae", "--views", "1", "--watch", cwd=tmp_path)
    try:
        cli.wait_for(cli.err, "watching")
        model.write_bytes(CRASHER.read_bytes())
        cli.wait_for(cli.err, "thing.dae: the importer")
        model.write_bytes(GOOD.read_bytes())  # back as it last rendered: nothing to render
        cli.wait_for(cli.out, "thing: up to date, not rendered again")
    finally:
        status = cli.stop()
    err = "".join(cli.err)
    assert status == 0, err
    crash_lines = [line for line in cli.err if "the importer" in line]
    assert len(crash_lines) == 1 and "Traceback" not in err and "ai_assert" not in err
