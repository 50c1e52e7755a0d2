// Records every content-security-policy violation of the page, before anything else runs, so a
// blocked style or script shows up in the page-global list and the console.
export interface CspViolation {
  directive: string;
  blocked: string;
  source: string;
}

declare global {
  interface Window {
    __cspViolations?: CspViolation[];
  }
}

export function violationRecord(
  e: Pick<SecurityPolicyViolationEvent, "effectiveDirective" | "blockedURI" | "sourceFile" | "lineNumber">,
): CspViolation {
  return { directive: e.effectiveDirective, blocked: e.blockedURI, source: `${e.sourceFile}:${e.lineNumber}` };
}

export function installCspRecorder(target: Window = window): void {
  if (target.__cspViolations) return;
  const list: CspViolation[] = [];
  target.__cspViolations = list;
  target.document.addEventListener("securitypolicyviolation", (e) => {
    const v = violationRecord(e);
    list.push(v);
    console.warn("[csp] blocked", v.directive, v.blocked);
  });
}

installCspRecorder();
