export default function MeetingPromptRoot() {
  return <div data-root="MeetingPrompt" />;
}
