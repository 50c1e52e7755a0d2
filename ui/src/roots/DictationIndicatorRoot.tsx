export default function DictationIndicatorRoot() {
  return <div data-root="DictationIndicator" />;
}
