"""Console commands of the real program: they need no display, and they leave the settings file
as they found it (the windowed exit sequence is not theirs)."""
import json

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


def test_console_mode_leaves_the_settings_file_alone():
    with private_home() as (root, env):
        config = root / "config" / "com.dividavido.zavozaduzo"
        config.mkdir(parents=True)
        settings = config / "app_config.json"
        # A running windowed instance elsewhere may advertise its API here; console mode must not
        # take the entry away, nor rewrite the file.
        text = json.dumps({"api.baseUrl": "http://127.0.0.1:5", "model.path": "/m.bin"}, indent=4) + "\n"
        settings.write_text(text)
        for args in (["--version"], ["devices"]):
            done = launch(args, _without_display(env))
            assert done.returncode == 0, (args, done.stderr)
            assert settings.read_text() == text, (args, settings.read_text())
