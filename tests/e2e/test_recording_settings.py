"""Settings > Recording in the real window, against the running detector and the real key grabs:
meeting detection switched off there stops the prompting, and a shortcut captured with real key
presses is the one the program holds."""
import json
import time

import x11
from harness import (app_session, invoke, meeting_client, open_settings, private_home, registered, save_screenshot,
                     show_section, use_session_pulse, visible, wait)

SWITCH = "return document.querySelector(`input[role=switch][aria-label=\"${arguments[0]}\"]`)?.checked ?? null"
CLICK_SWITCH = "document.querySelector(`input[role=switch][aria-label=\"${arguments[0]}\"]`).click()"


def _settings(root, extra):
    config = root / "config" / "com.dividavido.zavozaduzo"
    config.mkdir(parents=True, exist_ok=True)
    path = config / "app_config.json"
    path.write_text(json.dumps({"general.firstRun": False, **extra}))
    return path


def _main_window_id():
    found = x11.top_windows("Dividavido Zavozaduzo")
    assert found, "no main window"
    return found[0][0]


def test_switching_meeting_detection_off_stops_the_prompt():
    with private_home() as (root, env):
        config = _settings(root, {"recording.meetingDetectionEnabled": True})
        use_session_pulse(env)
        with app_session(home=(root, env)) as (s, _, _env):
            open_settings(s)
            show_section(s, "recording")
            assert s.execute(SWITCH, "Meeting detection") is True
            save_screenshot(s, "settings-recording-detection-on")
            s.execute(CLICK_SWITCH, "Meeting detection")
            wait(lambda: invoke(s, "get_meeting_detection_enabled").get("value") is False, what="detection off")
            assert json.loads(config.read_text())["recording.meetingDetectionEnabled"] is False
            with meeting_client(root):
                # Well past the detector's debounce: nothing comes up while it is off.
                time.sleep(4)
                assert not visible(s, "meeting-prompt")
                # Switched on again, the same meeting is found: the silence above was the switch.
                s.execute(CLICK_SWITCH, "Meeting detection")
                wait(lambda: visible(s, "meeting-prompt"), what="the meeting prompt after switching on")


def test_a_captured_shortcut_is_the_registered_one():
    with private_home() as (root, env):
        config = _settings(root, {"recording.shortcutEnabled": False})
        with app_session(home=(root, env)) as (s, _, _env):
            open_settings(s)
            show_section(s, "recording")
            assert not registered(s, "CmdOrCtrl+Shift+R")
            s.execute(CLICK_SWITCH, "Global recording shortcut")
            wait(lambda: registered(s, "CmdOrCtrl+Shift+R"), what="the default shortcut's registration")
            s.wait_for("return !!document.querySelector('button[aria-label=\"Change shortcut\"]')", timeout=10)
            save_screenshot(s, "settings-recording-shortcut")
            s.execute("document.querySelector('button[aria-label=\"Change shortcut\"]').click()")
            s.wait_for("return !!document.querySelector('.shortcut-panel')", timeout=10)
            # While capturing, the grab is let go so that the keys reach the page.
            wait(lambda: not registered(s, "CmdOrCtrl+Shift+R"), what="the grab released for capture")
            save_screenshot(s, "settings-recording-capture")
            x11.focus(_main_window_id())
            x11.press_keys("Control_L+Alt_L+k")
            s.wait_for("return !document.querySelector('.shortcut-panel')", timeout=10)
            wait(lambda: json.loads(config.read_text()).get("recording.shortcut") == "CmdOrCtrl+Alt+K", what="the stored shortcut")
            wait(lambda: registered(s, "CmdOrCtrl+Alt+K"), what="the captured shortcut's registration")
            assert not registered(s, "CmdOrCtrl+Shift+R")
            assert s.execute("return document.querySelector('button[aria-label=\"Change shortcut\"]').textContent") == "CtrlAltK"
