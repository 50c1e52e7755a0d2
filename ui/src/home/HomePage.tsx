export default function HomePage() {
  return <div data-page="home" />;
}
