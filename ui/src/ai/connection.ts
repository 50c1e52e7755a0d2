// The connection to the user's language model: the three provider kinds and their requests, the
// budgets that keep a request inside the model's context, and the connection test.
import { httpFetch } from "../core/http";
import { SettingKeys } from "../core/settings/keys";
import { getSetting } from "../core/settings/store";

export type AiPlatform = "claude" | "ollama" | "openai";

export interface AiConnection {
  platform: AiPlatform;
  model: string;
  contextTokens: number;
  claudeApiKey: string;
  ollamaBaseUrl: string;
  openaiBaseUrl: string;
  openaiApiKey: string;
}

// The outside hosts are a setting, so that tests (or a company proxy) can point them elsewhere.
export interface AiHosts {
  anthropicApi: string;
  anthropicConsole: string;
  anthropicDocs: string;
  openaiApi: string;
  ollamaLibrary: string;
}

export const DEFAULT_AI_HOSTS: AiHosts = {
  anthropicApi: "https://api.anthropic.com",
  anthropicConsole: "https://console.anthropic.com",
  anthropicDocs: "https://docs.anthropic.com",
  openaiApi: "https://api.openai.com/v1",
  ollamaLibrary: "https://ollama.com",
};

function hostText(value: unknown): string | undefined {
  return typeof value === "string" && value.trim() !== "" ? value.trim().replace(/\/+$/, "") : undefined;
}

export function readAiHosts(stored: unknown): AiHosts {
  const o = stored && typeof stored === "object" ? (stored as Record<string, unknown>) : {};
  const out = { ...DEFAULT_AI_HOSTS };
  for (const k of Object.keys(out) as (keyof AiHosts)[]) out[k] = hostText(o[k]) ?? DEFAULT_AI_HOSTS[k];
  return out;
}

export function aiHosts(): AiHosts {
  return readAiHosts(getSetting<unknown>(SettingKeys.aiHosts, null));
}

export const DEFAULT_MODELS: Record<AiPlatform, string> = {
  claude: "claude-sonnet-5",
  ollama: "gemma4:e2b",
  openai: "gpt-5.6-luna",
};

export const DEFAULT_OLLAMA_BASE_URL = "http://localhost:11434";

export function platformOf(value: unknown): AiPlatform {
  return value === "ollama" || value === "openai" ? value : "claude";
}

export function defaultModel(platform: unknown): string {
  return DEFAULT_MODELS[platformOf(platform)];
}

export function defaultConnection(hosts: AiHosts = aiHosts()): AiConnection {
  return {
    platform: "claude",
    model: DEFAULT_MODELS.claude,
    contextTokens: 65536,
    claudeApiKey: "",
    ollamaBaseUrl: DEFAULT_OLLAMA_BASE_URL,
    openaiBaseUrl: hosts.openaiApi,
    openaiApiKey: "",
  };
}

// Choosing a platform starts from its default model, whatever was typed for the last one.
export function withPlatform(connection: AiConnection, platform: AiPlatform): AiConnection {
  return { ...connection, platform, model: DEFAULT_MODELS[platform] };
}

// ---- Budgets ----

export function outputTokenBudget(contextTokens: number): number {
  return Math.max(1, Math.min(8192, Math.floor(contextTokens / 4)));
}

// In bytes of UTF-8, counting four bytes per token.
export function inputByteBudget(contextTokens: number): number {
  return Math.max(1, contextTokens - outputTokenBudget(contextTokens) - 1024) * 4;
}

// Per code point; a surrogate pair is one code point of four bytes. Code units, not `for...of`:
// this runs over whole transcripts.
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

// ---- Responses ----

// One call per line of a streamed body, as the lines arrive.
export async function readLines(response: Response, onLine: (line: string) => void): Promise<void> {
  if (!response.body) {
    onLine(await response.text());
    return;
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder("utf-8");
  let rest = "";
  const flush = (final: boolean) => {
    let at: number;
    while ((at = rest.indexOf("\n")) >= 0) {
      const line = rest.slice(0, at);
      rest = rest.slice(at + 1);
      onLine(line.endsWith("\r") ? line.slice(0, -1) : line);
    }
    if (final && rest !== "") {
      onLine(rest.endsWith("\r") ? rest.slice(0, -1) : rest);
      rest = "";
    }
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    rest += decoder.decode(value, { stream: true });
    flush(false);
  }
  rest += decoder.decode();
  flush(true);
}

export type ProviderName = "Claude" | "Ollama" | "OpenAI";

export async function providerError(name: ProviderName, response: Response): Promise<string> {
  const raw = await response.text().catch(() => "");
  let detail = raw;
  try {
    const parsed: unknown = JSON.parse(raw);
    const error = parsed && typeof parsed === "object" ? (parsed as Record<string, unknown>).error : undefined;
    const message = error && typeof error === "object" ? (error as Record<string, unknown>).message : undefined;
    const picked = message ?? error;
    if (picked !== undefined && picked !== null) detail = typeof picked === "string" ? picked : JSON.stringify(picked);
  } catch {
    // Not JSON: the raw text is the detail.
  }
  const head = `${name}: ${response.status} ${response.statusText}`;
  return detail ? `${head} · ${Array.from(detail).slice(0, 300).join("")}` : head;
}

// ---- Providers ----

export interface AiProvider {
  ask(prompt: string): Promise<string>;
  stream(prompt: string, onPiece: (piece: string) => void): Promise<string>;
}

interface ProviderSpec {
  name: ProviderName;
  url: () => string;
  headers: () => [string, string][];
  body: (prompt: string, stream: boolean) => Record<string, unknown>;
  answer: (json: unknown) => unknown;
  piece: (line: string) => unknown;
}

function at(value: unknown, ...path: (string | number)[]): unknown {
  let v = value;
  for (const k of path) {
    if (v === null || typeof v !== "object") return undefined;
    v = (v as Record<string | number, unknown>)[k];
  }
  return v;
}

// The JSON after "data:", or nothing for other lines.
function dataLine(line: string): unknown {
  if (!line.startsWith("data:")) return undefined;
  const rest = line.slice(5).trim();
  if (rest === "[DONE]") return undefined;
  return JSON.parse(rest);
}

function trimSlashes(url: string): string {
  return url.replace(/\/+$/, "");
}

function specFor(connection: AiConnection, hosts: AiHosts): ProviderSpec {
  const output = outputTokenBudget(connection.contextTokens);
  const messages = (prompt: string) => [{ role: "user", content: prompt }];
  switch (platformOf(connection.platform)) {
    case "ollama":
      return {
        name: "Ollama",
        url: () => `${trimSlashes(connection.ollamaBaseUrl)}/api/generate`,
        headers: () => [
          ["Content-Type", "application/json"],
          ["Origin", "http://127.0.0.1"],
        ],
        body: (prompt, stream) => ({
          model: connection.model,
          prompt,
          stream,
          options: { num_ctx: connection.contextTokens, num_predict: output },
        }),
        answer: (json) => at(json, "response"),
        piece: (line) => (line.trim() === "" ? undefined : at(JSON.parse(line), "response")),
      };
    case "openai": {
      const url = `${trimSlashes(connection.openaiBaseUrl || hosts.openaiApi)}/chat/completions`;
      return {
        name: "OpenAI",
        url: () => url,
        headers: () => [
          ["Content-Type", "application/json"],
          ...(connection.openaiApiKey
            ? ([["Authorization", `Bearer ${connection.openaiApiKey}`]] as [string, string][])
            : []),
        ],
        body: (prompt, stream) => {
          // Parsed at each request: a base URL that does not parse fails every request.
          const publicHost = new URL(hosts.openaiApi).host;
          const tokenField = new URL(url).host === publicHost ? "max_completion_tokens" : "max_tokens";
          return { model: connection.model, [tokenField]: output, stream, messages: messages(prompt) };
        },
        answer: (json) => at(json, "choices", 0, "message", "content"),
        piece: (line) => at(dataLine(line), "choices", 0, "delta", "content"),
      };
    }
    default:
      return {
        name: "Claude",
        url: () => `${hosts.anthropicApi}/v1/messages`,
        headers: () => [
          ["Origin", ""],
          ["Referer", ""],
          ["X-API-Key", connection.claudeApiKey],
          ["anthropic-version", "2023-06-01"],
          ["Content-Type", "application/json"],
        ],
        body: (prompt, stream) => ({ model: connection.model, max_tokens: output, stream, messages: messages(prompt) }),
        answer: (json) => at(json, "content", 0, "text"),
        piece: (line) => {
          const event = dataLine(line);
          return at(event, "type") === "content_block_delta" ? at(event, "delta", "text") : undefined;
        },
      };
  }
}

export function createProvider(connection: AiConnection, hosts: AiHosts = aiHosts()): AiProvider {
  // A copy: a request keeps the settings it started with.
  const spec = specFor({ ...connection }, hosts);
  const post = async (prompt: string, stream: boolean) => {
    const body = JSON.stringify(spec.body(prompt, stream));
    const response = await httpFetch(spec.url(), { method: "POST", headers: spec.headers(), body });
    if (response.status < 200 || response.status > 299) throw new Error(await providerError(spec.name, response));
    return response;
  };
  return {
    async ask(prompt) {
      const response = await post(prompt, false);
      const text = spec.answer(JSON.parse(await response.text()));
      return typeof text === "string" ? text : "";
    },
    async stream(prompt, onPiece) {
      const response = await post(prompt, true);
      let all = "";
      await readLines(response, (line) => {
        let piece: unknown;
        try {
          piece = spec.piece(line);
        } catch {
          return; // a line that does not parse carries nothing
        }
        if (typeof piece === "string" && piece !== "") {
          all += piece;
          onPiece(piece);
        }
      });
      return all;
    },
  };
}

export type ConnectionCheck = { ok: true; ms: number; reply: string } | { ok: false; message: string };

export const CONNECTION_TEST_PROMPT = "Reply with the single word OK.";

export async function testAiConnection(connection: AiConnection, hosts: AiHosts = aiHosts()): Promise<ConnectionCheck> {
  const started = performance.now();
  try {
    const reply = await createProvider(connection, hosts).ask(CONNECTION_TEST_PROMPT);
    return {
      ok: true,
      ms: Math.round(performance.now() - started),
      reply: Array.from(reply.trim()).slice(0, 40).join(""),
    };
  } catch (error) {
    return { ok: false, message: error instanceof Error ? error.message : String(error) };
  }
}
