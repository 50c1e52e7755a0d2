// The player of the selected job at the foot of the window. Local media plays from the shell's
// loopback media server; position reports drive the transcript view.
import { memo, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { invoke } from "../core/commands";
import { t } from "../core/i18n/translate";
import { useSession, useSettingValue } from "../queue/SessionProvider";
import { baseName, dirName } from "../core/media";
import type { QueueJob } from "../queue/queue";
import { formatPlayerTime } from "./follow";
import { SettingKeys } from "../core/settings/keys";
import { PageEvents } from "../core/pageEvents";
import { ActionIcon, Button } from "@mantine/core";
import { IconDeviceFloppy, IconPlayerPauseFilled, IconPlayerPlayFilled } from "@tabler/icons-react";
import { BottomBar } from "../core/design/BottomBar";
import { Icon } from "../core/design/Icon";
import { Tooltip } from "../core/design/Tooltip";

const RATES = [1, 1.5, 2];
const MEDIA_DELAY_MS = 250;

function report(seconds: number, playing: boolean) {
  window.dispatchEvent(new CustomEvent(PageEvents.playerTime, { detail: { seconds, playing } }));
}

// The extension of the file name, when its last dot is not the first character.
export function mediaExtension(path: string): string | null {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1) : null;
}

// Kept from the page's renders that leave its job alone (a search keystroke, a dialog).
export const PlayerBar = memo(function PlayerBar({ job }: { job: QueueJob }) {
  const { services } = useSession();
  const audio = useRef<HTMLAudioElement>(null);
  const [src, setSrc] = useState<string | null>(null);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(Number.NaN);
  const [playing, setPlaying] = useState(false);
  // The source not yet given to the element, and what a play or seek asked of it meanwhile.
  const [pending, setPending] = useState<string | null>(null);
  const wanted = useRef<{ seconds: number; play: boolean } | null>(null);
  const stored = useSettingValue<unknown>(services, SettingKeys.playbackRate, 1);
  const rate = RATES.includes(stored as number) ? (stored as number) : 1;

  useEffect(() => {
    if (!RATES.includes(stored as number)) void services.setSetting(SettingKeys.playbackRate, 1);
  }, [stored, services]);

  useEffect(() => {
    let live = true;
    setSrc(null);
    setPosition(0);
    setDuration(Number.NaN);
    setPlaying(false);
    report(0, false);
    setPending(null);
    wanted.current = null;
    // The media element's source builds the engine's media pipeline on the page's thread (seconds
    // on a first run), so it waits until the transcript's first frame is painted, unless a play or
    // seek asks for it sooner.
    let timer: ReturnType<typeof setTimeout> | undefined;
    let frame = 0;
    if (job.path) {
      services.mediaUrl(job.path).then(
        (url) => {
          if (!live) return;
          setPending(url);
          frame = requestAnimationFrame(() => {
            frame = requestAnimationFrame(() => {
              timer = setTimeout(() => setSrc(url), MEDIA_DELAY_MS);
            });
          });
        },
        (e) => console.error("failed to register media:", e),
      );
    }
    return () => {
      live = false;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [job.path, services]);

  // A media element left behind keeps its download open (held back once the metadata is in),
  // and with it one of the media server's connections: end it when the source goes.
  useEffect(() => {
    const a = audio.current;
    return () => {
      if (!a) return;
      a.pause();
      a.removeAttribute("src");
      a.load();
    };
  }, [src]);

  useEffect(() => {
    const a = audio.current;
    if (a) {
      a.playbackRate = rate;
      a.preservesPitch = true;
    }
  }, [rate, src]);

  // Every animation frame while playing, so the highlight moves smoothly.
  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    const tick = () => {
      const a = audio.current;
      if (a) report(a.currentTime, true);
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [playing]);

  // Gives the element its source now; `want` is applied once its metadata is in.
  const loadNow = (want: { seconds: number; play: boolean }) => {
    if (src || !pending) return false;
    wanted.current = want;
    setSrc(pending);
    return true;
  };
  // An element that has sat loaded and paused for more than a moment before its first play stays
  // at 0:00 for about as long as it waited (WebKit's media pipeline with a PulseAudio sink). Its
  // first play therefore starts from a fresh load, at the position asked for.
  const played = useRef(false);
  const resumeAt = useRef<number | null>(null);
  useEffect(() => {
    played.current = false;
    resumeAt.current = null;
  }, [src]);
  const start = (a: HTMLAudioElement) => {
    if (played.current) {
      void a.play().catch((e) => console.error("play failed:", e));
      return;
    }
    played.current = true;
    resumeAt.current = a.currentTime;
    a.load();
  };
  const toggle = () => {
    const a = audio.current;
    if (!src) {
      loadNow({ seconds: position, play: true });
      return;
    }
    if (!a) return;
    if (a.paused) start(a);
    else a.pause();
  };
  const seekTo = (seconds: number, play: boolean) => {
    const a = audio.current;
    if (!a) {
      if (loadNow({ seconds, play })) setPosition(Math.max(0, seconds));
      return;
    }
    const max = Number.isFinite(a.duration) ? a.duration : Infinity;
    const s = Math.min(Math.max(0, seconds), max);
    a.currentTime = s;
    setPosition(s);
    if (play) {
      report(s, true);
      if (a.paused) start(a);
    }
  };

  useEffect(() => {
    const onSeek = (e: Event) => seekTo((e as CustomEvent<{ seconds: number }>).detail?.seconds ?? 0, true);
    const onToggle = () => toggle();
    window.addEventListener(PageEvents.playerSeek, onSeek);
    window.addEventListener(PageEvents.playerToggle, onToggle);
    return () => {
      window.removeEventListener(PageEvents.playerSeek, onSeek);
      window.removeEventListener(PageEvents.playerToggle, onToggle);
    };
  });

  const onBarPointer = (e: PointerEvent<HTMLDivElement>) => {
    if (!Number.isFinite(duration)) return;
    const rect = e.currentTarget.getBoundingClientRect();
    // The bar fills from its inline start: from the right in a right-to-left page.
    const rtl = getComputedStyle(e.currentTarget).direction === "rtl";
    const f =
      rect.width > 0
        ? Math.min(1, Math.max(0, (rtl ? rect.right - e.clientX : e.clientX - rect.left) / rect.width))
        : 0;
    seekTo(f * duration, false);
  };
  const onBarKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
      e.preventDefault();
      seekTo(position + (e.key === "ArrowRight" ? 5 : -5), false);
    } else if (e.key === " ") {
      // Handled here: kept from the window's own Space handler, so it toggles once.
      e.preventDefault();
      e.stopPropagation();
      toggle();
    }
  };

  const save = async () => {
    const ext = mediaExtension(job.path);
    let suggested = job.path;
    try {
      suggested = (await invoke("get_save_path", { srcPath: job.path, targetExt: ext ?? "" })).path;
    } catch {
      suggested = job.path;
    }
    try {
      const target = await services.saveDialog(suggested, ext);
      if (!target) return;
      await services.saveMediaCopy(job.path, target);
      services.toast("success", t("Saved Successfully!"), {
        description: job.name,
        action: { label: t("Find Here"), onClick: () => services.openFolder(dirName(target)) },
      });
    } catch (e) {
      console.error("saving a copy failed:", e);
      services.toast("error", t("Saving a copy of the audio is not available here"));
    }
  };

  const folder = dirName(job.path);
  return (
    <BottomBar>
      <div className="player-bar" data-testid="player">
        {src ? (
          <audio
            // One element per source: the release of the last one never touches the next.
            key={src}
            ref={audio}
            src={src}
            preload="metadata"
            onLoadedMetadata={(e) => {
              const a = e.currentTarget;
              setDuration(a.duration);
              const at = resumeAt.current;
              if (at !== null) {
                resumeAt.current = null;
                if (at > 0) a.currentTime = at;
                a.playbackRate = rate;
                a.preservesPitch = true;
                void a.play().catch((err) => console.error("play failed:", err));
                return;
              }
              const want = wanted.current;
              wanted.current = null;
              // Loaded just now for this play or seek: nothing has waited, and the position to
              // report is the one asked for, not the start.
              if (want) {
                played.current = true;
                seekTo(want.seconds, want.play);
                return;
              }
              report(0, false);
            }}
            // While it loads again for its first play, the element's position is not the user's.
            onTimeUpdate={(e) => {
              if (resumeAt.current !== null) return;
              setPosition(e.currentTarget.currentTime);
              report(e.currentTarget.currentTime, !e.currentTarget.paused);
            }}
            onPlay={(e) => {
              setPlaying(true);
              if (resumeAt.current === null) report(e.currentTarget.currentTime, true);
            }}
            onPause={(e) => {
              setPlaying(false);
              if (resumeAt.current === null) report(e.currentTarget.currentTime, false);
            }}
            onEnded={() => {
              setPlaying(false);
              setPosition(0);
              report(0, false);
            }}
          />
        ) : null}
        <div className="player-file">
          <span className="player-name">{job.name}</span>
          <Tooltip label={job.path}>
            <button
              type="button"
              className="player-path"
              // The file's name, its whole path on hover; a path reads left to right in every
              // layout: in a right-to-left one its slashes would otherwise move to the wrong ends.
              dir="ltr"
              aria-label={job.path}
              onClick={() =>
                invoke("open_path", { path: folder }).catch(() =>
                  services.toast("error", t("Could not open the containing folder")),
                )
              }
            >
              {baseName(job.path)}
            </button>
          </Tooltip>
        </div>
        <ActionIcon
          variant="filled"
          color="accent"
          size="lg"
          radius="xl"
          aria-label={playing ? t("Pause") : t("Play")}
          onClick={toggle}
          disabled={!src && !pending}
        >
          <Icon icon={playing ? IconPlayerPauseFilled : IconPlayerPlayFilled} />
        </ActionIcon>
        <span className="player-position">{formatPlayerTime(position)}</span>
        <div
          role="slider"
          aria-label={t("Seek")}
          aria-disabled={!Number.isFinite(duration)}
          aria-valuemin={0}
          aria-valuemax={Number.isFinite(duration) ? duration : 0}
          aria-valuenow={position}
          tabIndex={Number.isFinite(duration) ? 0 : -1}
          className="seek"
          data-testid="seek"
          data-disabled={Number.isFinite(duration) ? undefined : ""}
          onPointerDown={(e) => {
            e.currentTarget.setPointerCapture?.(e.pointerId);
            onBarPointer(e);
          }}
          onPointerMove={(e) => {
            if (e.buttons & 1) onBarPointer(e);
          }}
          onKeyDown={onBarKey}
        >
          <div className="seek-track" />
          <div
            className="seek-fill"
            style={{ width: Number.isFinite(duration) && duration > 0 ? `${(position / duration) * 100}%` : "0%" }}
          />
        </div>
        <span className="player-duration">{formatPlayerTime(duration)}</span>
        <Tooltip position="top" label={t("Playback speed {rate}. Click to change.", { rate })}>
          <Button
            size="compact-sm"
            variant={rate !== 1 ? "light" : "subtle"}
            className={rate !== 1 ? "rate changed" : "rate"}
            onClick={() =>
              void services.setSetting(SettingKeys.playbackRate, RATES[(RATES.indexOf(rate) + 1) % RATES.length])
            }
          >
            {`${rate}×`}
          </Button>
        </Tooltip>
        <Button
          size="compact-sm"
          variant="default"
          leftSection={<Icon icon={IconDeviceFloppy} size={16} />}
          onClick={() => void save()}
        >
          {t("Save")}
        </Button>
      </div>
    </BottomBar>
  );
});
