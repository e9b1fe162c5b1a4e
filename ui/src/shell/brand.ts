const kSvgNs = "http://www.w3.org/2000/svg";

/** The product mark: a stylised "N" inside a rounded square. */
export function brandMark(): SVGSVGElement {
  const svg = document.createElementNS(kSvgNs, "svg");
  svg.setAttribute("viewBox", "0 0 32 32");
  svg.setAttribute("width", "32");
  svg.setAttribute("height", "32");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "brand-mark");
  const rect = document.createElementNS(kSvgNs, "rect");
  for (const [k, v] of Object.entries({ x: "1", y: "1", width: "30", height: "30", rx: "8", fill: "#2f6fe4" })) rect.setAttribute(k, v);
  const path = document.createElementNS(kSvgNs, "path");
  for (const [k, v] of Object.entries({ d: "M10 23V9l12 14V9", fill: "none", stroke: "#ffffff", "stroke-width": "3", "stroke-linecap": "round", "stroke-linejoin": "round" }))
    path.setAttribute(k, v);
  svg.append(rect, path);
  return svg;
}
