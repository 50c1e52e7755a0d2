// The "transcription finished" sound. WebKitGTK's media player does not load from the app
// scheme, so the embedded file is fetched once and played from a Blob URL.
import finishedWav from "./finished.wav?url";

let soundUrl: Promise<string> | null = null;

function finishSoundUrl(): Promise<string> {
  if (!soundUrl) {
    soundUrl = fetch(finishedWav)
      .then((r) => {
        if (!r.ok) throw new Error(`HTTP ${r.status} for ${finishedWav}`);
        return r.arrayBuffer();
      })
      .then((bytes) => URL.createObjectURL(new Blob([bytes], { type: "audio/wav" })));
    soundUrl.catch(() => {
      soundUrl = null;
    });
  }
  return soundUrl;
}

function mediaErrorText(audio: HTMLAudioElement): string {
  const e = audio.error;
  return e ? `media error ${e.code}${e.message ? `: ${e.message}` : ""}` : "media error";
}

export function playFinishSound(): void {
  void finishSoundUrl()
    .then((url) => {
      const audio = new Audio(url);
      audio.addEventListener("error", () => console.error("failed to play the finish sound:", mediaErrorText(audio)));
      return audio.play();
    })
    .catch((e) => console.error("failed to play the finish sound:", e));
}
