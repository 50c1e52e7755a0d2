export default function MainRoot() {
  return <div data-root="Main" />;
}
