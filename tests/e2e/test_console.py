"""Console commands of the real program: they need no display."""
from harness import launch, private_home


def _without_display(env):
    env = dict(env)
    for var in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(var, None)
    return env


def test_console_commands_run_without_a_display():
    cases = [
        (["-h"], "serve"),
        (["--help"], "serve"),
        (["--version"], "whisper.cpp"),
    ]
    for args, expect in cases:
        with private_home() as (root, env):
            done = launch(args, _without_display(env))
            assert done.returncode == 0, (args, done.returncode, done.stderr)
            assert expect in done.stdout, (args, done.stdout, done.stderr)
            assert "display" not in done.stderr.lower(), (args, done.stderr)

