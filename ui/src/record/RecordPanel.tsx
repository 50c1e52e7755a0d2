export default function RecordPanel() {
  return <div data-panel="record" />;
}
