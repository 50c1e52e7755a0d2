export default function TranscriptPage() {
  return <div data-page="transcript" />;
}
