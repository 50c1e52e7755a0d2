export default function ModelsPage() {
  return <div data-page="models" />;
}
