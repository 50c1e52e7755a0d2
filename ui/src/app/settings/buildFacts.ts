// What this build and this installation actually do, for the texts that promise something about
// them (the privacy policy, the Phone section): an analytics key compiled in, a relay configured,
// a support address set.
import { useEffect, useState } from "react";
import { invoke } from "../../core/commands";
import { useSetting } from "../../core/settings/store";
import { supportEmail } from "../errors/diagnostics";

export interface BuildFacts {
  analytics: boolean; // the build carries an analytics key ("analytics" among its build features)
  relay: boolean; // "handoff.network" names a rendezvous, so phones may come through its relay
  supportEmail: string | null;
}

// The handoff endpoint's network setting, read by the backend as well.
export const HANDOFF_NETWORK_KEY = "handoff.network";

// The backend takes a rendezvousUrl that is a string with anything but white space in it.
export function relayConfigured(network: unknown): boolean {
  if (!network || typeof network !== "object") return false;
  const url = (network as { rendezvousUrl?: unknown }).rendezvousUrl;
  return typeof url === "string" && url.trim() !== "";
}

export function useRelayConfigured(): boolean {
  const [network] = useSetting<unknown>(HANDOFF_NETWORK_KEY, null);
  return relayConfigured(network);
}

let features: Promise<string[]> | null = null;

// Asked once per page: the build does not change while it runs.
function buildFeatures(): Promise<string[]> {
  features ??= invoke("get_build_features").catch((e) => {
    console.error("failed to read the build features:", e);
    features = null;
    return [];
  });
  return features;
}

export function useBuildFacts(): BuildFacts | null {
  const relay = useRelayConfigured();
  const [analytics, setAnalytics] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    void buildFeatures().then((list) => live && setAnalytics(list.includes("analytics")));
    return () => {
      live = false;
    };
  }, []);
  return analytics === null ? null : { analytics, relay, supportEmail: supportEmail() };
}
