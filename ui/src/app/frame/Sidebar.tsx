// The sidebar: new transcription, jobs in progress, the saved transcripts ("Recents") with their
// menus, settings and the update button; full or mini, resizable.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { invoke, invokePlugin } from "../../core/commands";
import { useSession } from "../../queue/SessionProvider";
import { getLocale, textDirection } from "../../core/i18n/locales";
import { m } from "../../core/i18n/messages";
import { relativeTime } from "../../core/i18n/relativeTime";
import { openSettings, PageEvents, onPageEvent, toggleSidebar } from "../../core/pageEvents";
import {
  deleteProject,
  listProjects,
  readProject,
  renameProject,
  resolveMediaCopy,
  type ProjectEntry,
} from "../../core/projects/projects";
import { dirname, fsApi } from "../../core/projects/fsClient";
import type { QueueJob } from "../../queue/queue";
import { stageText } from "../../transcript/stage";
import { RetranscribeDialog } from "./RetranscribeDialog";
import { SettingKeys } from "../../core/settings/keys";
import { useSetting } from "../../core/settings/store";
import { useUpdater } from "../updater/UpdaterProvider";
import { Loader } from "@mantine/core";
import {
  IconClock,
  IconDots,
  IconDownload,
  IconFileText,
  IconPlus,
  IconSearch,
  IconSettings,
} from "@tabler/icons-react";
import { AppMark } from "../../core/design/AppMark";
import { Icon } from "../../core/design/Icon";
import { Menu } from "./Menu";
import { Tooltip } from "../../core/design/Tooltip";
import {
  clampSidebarWidth,
  filterRecents,
  SIDEBAR_COLLAPSE_EDGE,
  SIDEBAR_DEFAULT_WIDTH,
  storeSidebarWidth,
} from "./sidebarState";
import { identity } from "../../core/identity";

// What an "In progress" row says about its job.
export function jobStatusText(job: QueueJob): string {
  switch (job.status) {
    case "running":
      return job.progress ? m.transcribingProgress({ progress: Math.round(job.progress) }) : stageText(job.stage);
    case "queued":
      return m.queued();
    case "error":
      return m.jobError();
    case "cancelled":
      return m.jobCancelled();
    default:
      return "";
  }
}

// The media a project would be transcribed again from: its source while that exists, else its copy.
async function retranscribeMedia(recordPath: string): Promise<string | null> {
  const record = await readProject(recordPath);
  if (!record) return null;
  const exists = (p: string | null | undefined) => (p ? fsApi.exists(p).catch(() => false) : Promise.resolve(false));
  if (await exists(record.sourcePath)) return record.sourcePath;
  const copy = await resolveMediaCopy(recordPath, record);
  return copy && (await exists(copy)) ? copy : null;
}

export function useRecents() {
  const [projectsPath] = useSetting<string | null>(SettingKeys.projectsPath, null);
  const [entries, setEntries] = useState<ProjectEntry[]>([]);
  const refresh = useCallback(async () => setEntries(await listProjects(projectsPath)), [projectsPath]);
  useEffect(() => {
    void refresh();
    return onPageEvent(PageEvents.transcriptsChanged, () => void refresh());
  }, [refresh]);
  return { entries, refresh };
}

function UpdateButton({ mini }: { mini: boolean }) {
  const { availableUpdate, updateReady, updateApp } = useUpdater();
  if (!availableUpdate) return null;
  const label = updateReady ? m.restartToUpdate() : m.updateApp();
  return (
    <Tooltip label={label}>
      <button type="button" className="sidebar-update" aria-label={label} onClick={() => void updateApp()}>
        <Icon icon={IconDownload} />
        {!mini && <span>{label}</span>}
      </button>
    </Tooltip>
  );
}

// Memoised with handlers that never change: the sidebar renders again with every change of the
// session (a job's progress, the selection), and each entry holds a menu of Mantine's, whose hooks
// cost about half a millisecond an entry.
const RecentEntry = memo(function RecentEntry({
  entry,
  active,
  liveName,
  disabled,
  onOpen,
  onChanged,
  onRenameOpen,
  onRetranscribe,
}: {
  entry: ProjectEntry;
  active: boolean;
  liveName?: string;
  disabled: boolean;
  onOpen: (entry: ProjectEntry) => void;
  onChanged: () => void;
  onRenameOpen?: (name: string) => Promise<void>;
  onRetranscribe: (entry: ProjectEntry, media: string) => void;
}) {
  const [editing, setEditing] = useState(false);
  const [media, setMedia] = useState<string | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  const [draft, setDraft] = useState(entry.name);
  const name = active && liveName ? liveName : entry.name;
  const done = useRef(false);

  const commit = async () => {
    if (done.current) return;
    done.current = true;
    setEditing(false);
    const next = draft.trim();
    if (next === "" || next === entry.name) return;
    if (onRenameOpen) await onRenameOpen(next);
    else if (await renameProject(entry.path, next)) onChanged();
  };

  return (
    <li className={"recent" + (active ? " active" : "")} data-project-path={entry.path}>
      {editing ? (
        <input
          autoFocus
          aria-label={m.transcriptName()}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void commit();
            if (e.key === "Escape") {
              done.current = true;
              setEditing(false);
            }
          }}
          onBlur={() => void commit()}
        />
      ) : (
        <button type="button" className="recent-open" disabled={disabled} onClick={() => onOpen(entry)} title={name}>
          <span className="recent-name">{name}</span>
          <span className="recent-age">{relativeTime(entry.createdAt)}</span>
        </button>
      )}
      <Menu
        label={m.transcriptMenu()}
        trigger={<Icon icon={IconDots} />}
        onOpen={() => {
          setMedia(null);
          void retranscribeMedia(entry.path).then(setMedia);
        }}
        items={[
          {
            label: m.retranscribe(),
            disabled: disabled || !media,
            onSelect: () => setAsking(media),
          },
          {
            label: m.rename(),
            onSelect: () => {
              setDraft(name);
              done.current = false;
              setEditing(true);
            },
          },
          {
            label: m.showInFolder(),
            onSelect: () =>
              void invoke("open_path", { path: dirname(entry.path) }).catch((e) =>
                console.error("failed to reveal transcript:", e),
              ),
          },
          {
            label: m.delete(),
            onSelect: async () => {
              const yes = await invokePlugin("dialog", "ask", {
                title: m.deleteTranscriptTitle(),
                message: m.deleteTranscriptBody({ name: entry.name }),
                kind: "warning",
                yesButtonLabel: m.delete(),
                noButtonLabel: m.ui_cancel(),
              }).catch(() => false);
              if (yes && (await deleteProject(entry.path))) onChanged();
            },
          },
        ]}
      />
      {asking && (
        <RetranscribeDialog
          name={name}
          onCancel={() => setAsking(null)}
          onConfirm={() => {
            setAsking(null);
            onRetranscribe(entry, asking);
          }}
        />
      )}
    </li>
  );
});

export function Sidebar({
  expanded,
  width,
  setWidth,
  onCollapse,
}: {
  expanded: boolean;
  width: number;
  setWidth: (w: number) => void;
  onCollapse: () => void;
}) {
  const { queue, state, startNew } = useSession();
  const { entries, refresh } = useRecents();
  const [query, setQuery] = useState("");
  const dir = textDirection(getLocale());
  const selected = state.jobs.find((j) => j.id === state.selectedId) ?? null;
  const inProgress = state.jobs.filter((j) => !j.savedPath && !j.hydrated);
  const shown = filterRecents(entries, entries.length > 8 ? query : "");

  const open = async (entry: ProjectEntry) => {
    if (state.running) return;
    const record = await readProject(entry.path);
    if (!record) return;
    const media = (await resolveMediaCopy(entry.path, record)) ?? record.sourcePath;
    queue.hydrate({ ...record, name: entry.name !== record.name ? entry.name : record.name }, entry.path, media);
  };
  const latest = useRef({ open, refresh, queue, selected });
  latest.current = { open, refresh, queue, selected };
  const entryHandlers = useMemo(
    () => ({
      open: (entry: ProjectEntry) => void latest.current.open(entry),
      changed: () => void latest.current.refresh(),
      renameSelected: async (name: string) => {
        const { queue: q, selected: job } = latest.current;
        if (job) await q.renameJob(job.id, name);
      },
      retranscribe: (entry: ProjectEntry, media: string) =>
        latest.current.queue.enqueue([{ name: entry.name, path: media, source: "file", projectName: entry.name }]),
    }),
    [],
  );

  const drag = useRef<{ startX: number; startWidth: number } | null>(null);
  const onPointerDown = (e: ReactPointerEvent) => {
    if (e.button !== 0) return;
    drag.current = { startX: e.clientX, startWidth: width };
    (e.target as Element).setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    if (e.clientX < SIDEBAR_COLLAPSE_EDGE) {
      drag.current = null;
      onCollapse();
      return;
    }
    const delta = dir === "rtl" ? d.startX - e.clientX : e.clientX - d.startX;
    setWidth(clampSidebarWidth(d.startWidth + delta));
  };
  const onPointerUp = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    drag.current = null;
    const delta = dir === "rtl" ? d.startX - e.clientX : e.clientX - d.startX;
    const w = clampSidebarWidth(d.startWidth + delta);
    setWidth(w);
    storeSidebarWidth(w);
  };

  // Mini tooltips open towards the content, whichever side the sidebar is on.
  const side = dir === "rtl" ? "left" : "right";
  if (!expanded) {
    return (
      <nav className="sidebar sidebar-mini" dir={dir} aria-label={m.recents()}>
        <div className="logo-mark">
          <AppMark size={32} />
        </div>
        <Tooltip label={m.newTranscription()} position={side}>
          <button type="button" className="mini-button mini-new" aria-label={m.newTranscription()} onClick={startNew}>
            <Icon icon={IconPlus} />
          </button>
        </Tooltip>
        <Tooltip label={m.searchRecents()} position={side}>
          <button type="button" className="mini-button" aria-label={m.searchRecents()} onClick={toggleSidebar}>
            <Icon icon={IconSearch} />
          </button>
        </Tooltip>
        <div className="mini-divider" />
        {inProgress.map((j) => (
          <Tooltip key={j.id} label={j.name} position={side}>
            <button type="button" className="mini-button" aria-label={j.name} onClick={() => queue.selectJob(j.id)}>
              {j.status === "running" ? <Loader size={16} /> : <Icon icon={IconClock} />}
            </button>
          </Tooltip>
        ))}
        {entries.map((e) => (
          <Tooltip key={e.path} label={e.name} position={side}>
            <button
              type="button"
              className="mini-button"
              aria-label={e.name}
              disabled={state.running}
              onClick={() => void open(e)}
            >
              <Icon icon={IconFileText} />
            </button>
          </Tooltip>
        ))}
        <div className="sidebar-foot">
          <UpdateButton mini />
          <Tooltip label={m.settings()} position={side}>
            <button type="button" className="mini-button" aria-label={m.settings()} onClick={() => openSettings("")}>
              <Icon icon={IconSettings} />
            </button>
          </Tooltip>
        </div>
      </nav>
    );
  }

  return (
    <nav className="sidebar" dir={dir} style={{ width }} aria-label={m.recents()}>
      <div className="logo">
        <AppMark size={28} />
        <span className="logo-name">{identity.productName}</span>
      </div>
      <button type="button" className="new-transcription" aria-label={m.newTranscription()} onClick={startNew}>
        <Icon icon={IconPlus} /> <span>{m.newTranscription()}</span>
      </button>
      {entries.length > 8 && (
        <input
          type="search"
          className="recents-search"
          placeholder={m.searchRecents()}
          aria-label={m.searchRecents()}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
      )}
      {inProgress.length > 0 && (
        <section>
          <h3>{m.inProgress()}</h3>
          <ul>
            {inProgress.map((j) => (
              <li key={j.id}>
                <button type="button" onClick={() => queue.selectJob(j.id)}>
                  {j.status === "running" ? <Loader size={14} /> : <Icon icon={IconClock} size={16} />}
                  <span className="job-name">{j.name}</span>
                  <span className="job-status">{jobStatusText(j)}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <section className="recents">
        <h3>{m.recents()}</h3>
        {entries.length === 0 ? (
          <p className="recents-empty">{m.recentsEmpty()}</p>
        ) : shown.length === 0 ? (
          <p className="recents-empty">{m.noMatches()}</p>
        ) : (
          <ul>
            {shown.map((e) => {
              const active = selected?.savedPath === e.path;
              return (
                <RecentEntry
                  key={e.path}
                  entry={e}
                  active={active}
                  liveName={active ? selected?.name : undefined}
                  disabled={state.running}
                  onOpen={entryHandlers.open}
                  onChanged={entryHandlers.changed}
                  onRenameOpen={active && selected ? entryHandlers.renameSelected : undefined}
                  onRetranscribe={entryHandlers.retranscribe}
                />
              );
            })}
          </ul>
        )}
      </section>
      <div className="sidebar-foot">
        <button type="button" aria-label={m.settings()} onClick={() => openSettings("")}>
          <Icon icon={IconSettings} /> <span>{m.settings()}</span>
        </button>
        <UpdateButton mini={false} />
      </div>
      <div
        className="sidebar-resize"
        role="separator"
        aria-orientation="vertical"
        aria-label={m.resizeSidebar()}
        title={m.resizeSidebar()}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onDoubleClick={() => {
          setWidth(SIDEBAR_DEFAULT_WIDTH);
          storeSidebarWidth(SIDEBAR_DEFAULT_WIDTH);
        }}
      />
    </nav>
  );
}
